#pragma once
// Terminal cards in the client dispatch: a client's "permission.answer" for a card that stands
// for a prompt on the agent's own terminal, and "session.trustFolder".
//
//   if (answerTerminalCard(areas, answer, client)) return;   // else: another handler's card
//
// Thread safety: on the node's executor only.

#include <memory>

#include "node/wire/message/client_message.h"

namespace varnel::kit {

struct DispatchAreas;
class ClientConnection;

// Handles the answer when it names the session's terminal card (true), whatever the answer
// led to; false when the card is not the session's terminal card, so that the caller can try
// its other handlers. A share guest's answer that its share may not give (a prompt guests
// may not answer, an option that grants a standing permission) is refused: the card stays.
bool answerTerminalCard(DispatchAreas& areas, const wire::ClientMessage::Answer& answer,
                      const std::shared_ptr<ClientConnection>& client);

}  // namespace varnel::kit
