#pragma once
// answerHeldPermission: a person's answer to the card of a permission request the agent
// holds open on its hook. The card goes from the session, the held connection is answered
// with the decision's hook body (hookBody), and the session learns the request was
// answered (a `terminal` decision leaves it to the agent's own prompt).
//
//   if (!answerHeldPermission(node, session, card, decision)) /* not a held request's card */;
//
// False when the session has no such card. A connection that closed meanwhile gets nothing;
// the rest still happens.
//
// Thread safety: on the node's executor only.

#include "base/uuid.h"
#include "node/wire/message/client_message.h"

namespace varnel::kit {

class Node;

bool answerHeldPermission(Node& node, const base::Uuid& sessionID, const base::Uuid& card,
                          const wire::ClientMessage::Decision& decision);

}  // namespace varnel::kit
