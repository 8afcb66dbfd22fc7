// The client-message rows of hooks and session controls: answers to held permission
// requests, interrupt, permission mode.
#include "node/kit/client/dispatch_rows.h"
#include "node/kit/prompt/screen_cards.h"
#include "node/kit/hooks/held_permissions.h"
#include "node/kit/node/node.h"

namespace varnel::kit {

namespace {

using wire::ClientMessage;

void rowAnswer(Node& node, const ClientMessage& message, const std::shared_ptr<ScreenClient>& client) {
  const auto* answer = message.as<ClientMessage::Answer>();
  if (answerHeldPermission(node, answer->session, answer->request, answer->decision)) return;
  // Not a held hook's card: a prompt asked on the agent's screen (a Terminal decision, or
  // Answers for a form). Switch cards join once they are published.
  answerScreenCard(node, *answer, client);
}

void rowInterrupt(Node& node, const ClientMessage& message, const std::shared_ptr<ScreenClient>&) {
  node.interrupt(message.as<ClientMessage::Interrupt>()->session);
}

void rowPermissionMode(Node& node, const ClientMessage& message,
                       const std::shared_ptr<ScreenClient>&) {
  const auto* change = message.as<ClientMessage::SetPermissionMode>();
  node.setPermissionMode(change->mode, change->session);
}

}  // namespace

void addHookRows(DispatchRows& rows) {
  rows[dispatchRow<ClientMessage::Answer>].now = rowAnswer;
  rows[dispatchRow<ClientMessage::Interrupt>].now = rowInterrupt;
  rows[dispatchRow<ClientMessage::SetPermissionMode>].now = rowPermissionMode;
}

}  // namespace varnel::kit
