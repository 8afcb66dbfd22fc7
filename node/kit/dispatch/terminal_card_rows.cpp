#include "node/kit/dispatch/terminal_card_rows.h"

#include "node/kit/client/client_texts.h"
#include "node/kit/dispatch/dispatch_rows.h"
#include "node/kit/client/client_connection.h"
#include "node/kit/prompt/session_prompts.h"

namespace varnel::kit {

namespace {

using wire::ClientMessage;

// What a share guest may do with a terminal card: pick a one-shot option of a prompt guests
// may answer, fill in a question form, or cancel; nothing that grants more than this request.
bool guestMayAnswer(const core::TerminalCard& card, const ClientMessage::Decision& decision) {
  if (!card.prompt.guestAnswerable()) return false;
  const core::TerminalCard::Choice choice = card.choice(decision);
  using Kind = core::TerminalCard::Choice::Kind;
  switch (choice.kind) {
    case Kind::Option: return card.prompt.guestMayChoose(choice.index);
    case Kind::Answers:
    case Kind::Cancel: return true;
    case Kind::Leave:
    case Kind::None: break;
  }
  return false;
}

void rowTrustFolder(DispatchAreas& areas, const ClientMessage& message, const std::shared_ptr<ClientConnection>&) {
  areas.prompts.trustFolder(message.as<ClientMessage::TrustFolder>()->session, "화면");
}

}  // namespace

bool answerTerminalCard(DispatchAreas& areas, const ClientMessage::Answer& answer,
                      const std::shared_ptr<ClientConnection>& client) {
  SessionHost* host = areas.session(answer.session);
  const core::TerminalCard* card = areas.prompts.terminalCard(answer.session);
  if (!host || !card || card->id != answer.request) return false;
  if (client && client->guest() && !guestMayAnswer(*card, answer.decision)) {
    client->send(wire::ServerMessage::Error{std::string(ClientText::guestRefused)});
    return true;
  }
  return areas.prompts.answerTerminalCard(answer.request, answer.session, answer.decision,
                                           areas.now());
}

void addTerminalCardRows(DispatchRows& rows) {
  rows[dispatchRow<ClientMessage::TrustFolder>].now = rowTrustFolder;
}

}  // namespace varnel::kit
