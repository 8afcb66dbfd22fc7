// The client-message rows of hooks and session controls: answers to held permission
// requests, cross-machine approval cards and switch cards, interrupt, permission mode.
#include <algorithm>

#include "base/overloaded.h"
#include "node/kit/client/client_texts.h"
#include "node/kit/dispatch/dispatch_rows.h"
#include "node/kit/client/client_connection.h"
#include "node/kit/controls/session_controls.h"
#include "node/kit/dispatch/terminal_card_rows.h"
#include "node/kit/gates/share_gates.h"
#include "node/kit/client/guest_policy.h"
#include "node/kit/hooks/hook_desk.h"
#include "node/kit/publish/guest_views.h"
#include "node/kit/publish/permission_card.h"
#include "node/kit/session/session_host.h"
#include "node/kit/shares/share_audit.h"
#include "node/kit/remote/remote_desk.h"

namespace varnel::kit {

namespace {

using wire::ClientMessage;

// A switch card is answered by its option labels or by allow / deny; leaving it to the
// terminal (or a plan decision, which means nothing to it) forgets the switch.
SessionControls::CardDecision switchDecision(const ClientMessage::Decision& decision) {
  using CardDecision = SessionControls::CardDecision;
  using Decision = ClientMessage::Decision;
  return std::visit(
      base::Overloaded{
          [](const Decision::Allow&) { return CardDecision::Allow; },
          [](const Decision::Deny&) { return CardDecision::Deny; },
          [](const Decision::Answers& given) {
            for (const auto& [question, label] : given.answers)
              if (label == SwitchCard::kConfirmLabel) return CardDecision::Change;
            return CardDecision::Keep;
          },
          [](const auto&) { return CardDecision::Terminal; },
      },
      decision.value);
}

bool answerSwitchCard(DispatchAreas& areas, const ClientMessage::Answer& answer,
                      const std::shared_ptr<ClientConnection>& client) {
  SessionHost* host = areas.session(answer.session);
  const SwitchCard* card = areas.controls.switchCard(answer.session);
  if (!host || !card || card->id != answer.request) return false;
  // The model a session runs on is the owner's to choose.
  if (client && client->guest()) {
    client->send(wire::ServerMessage::Error{std::string(ClientText::guestRefused)});
    return true;
  }
  return areas.controls.answerSwitchCard(answer.request, answer.session,
                                          switchDecision(answer.decision));
}

// A guest's answer to one of the agent's held requests: refused when the guest may not give
// it, applied as the guest rules adjust it, and recorded (the audit line, a note in the chat).
// False when the request is no held request of the session.
bool answerHeldAsGuest(DispatchAreas& areas, const ClientMessage::Answer& answer, const ClientConnection& client) {
  SessionHost* host = areas.session(answer.session);
  if (!host) return false;
  const auto& pending = host->core().permissions();
  const auto found = std::find_if(pending.begin(), pending.end(),
                                  [&](const core::PendingPermission& p) { return p.id == answer.request; });
  if (found == pending.end()) return false;
  const wire::WirePermission card = permissionCard(*found, std::nullopt, std::nullopt);
  // The guest's view marks the card by the same rule; only writers' answers come this far.
  const GuestPolicy::HookCardFacts facts{.ownerOnly = card.ownerOnly == true ||
                                                      ownerOnlyForGuest(card, wire::WireShareRole::Write),
                                         .answerableQuestion = card.answerableQuestion,
                                         .planApproval = found->isPlanApproval(),
                                         .carriesPlan = card.plan.has_value()};
  if (!GuestPolicy::mayAnswerHookCard(facts, answer.decision)) {
    client.send(wire::ServerMessage::Error{std::string(ClientText::guestRefused)});
    return true;
  }
  const ClientMessage::Decision decision = GuestPolicy::guestDecision(answer.decision, found->isPlanApproval());
  const HookDesk::HeldAnswer result = areas.hooks.answerHeld(answer.session, answer.request, decision);
  if (result == HookDesk::HeldAnswer::TooLate) client.send(wire::ServerMessage::Error{std::string(ClientText::answerTooLate)});
  if (result != HookDesk::HeldAnswer::Applied) return true;
  const ShareGuest& guest = *client.guest();
  const std::string word = GuestPolicy::answerWord(decision);
  areas.log.info(ShareAudit::line(ShareAudit::GuestAnswer{.session = answer.session, .account = guest.account, .answer = word}));
  if (SessionHost* still = areas.session(answer.session)) {
    still->chat().notes().add(wire::WireText::shareAnswered(guest.name, word), still->core().chat(), std::nullopt);
    areas.hooks.marks().markChat(answer.session);
  }
  return true;
}

void rowAnswer(DispatchAreas& areas, const ClientMessage& message, const std::shared_ptr<ClientConnection>& client) {
  const auto* answer = message.as<ClientMessage::Answer>();
  // A share gate's card lets a guest-steered agent reach the owner's other PCs: the owner's
  // alone, for the session whose call waits (a guest's answer is refused).
  if (areas.gates && areas.gates->isGateCard(answer->request, answer->session)) {
    if (client && client->guest())
      client->send(wire::ServerMessage::Error{std::string(ClientText::guestRefused)});
    else
      areas.gates->answerCard(answer->request, answer->session,
                              std::holds_alternative<ClientMessage::Decision::Allow>(answer->decision.value));
    return;
  }
  // A cross-machine card lets the session's agent reach another PC: the owner's to answer.
  if (areas.remote.isRemoteCard(answer->request, answer->session)) {
    if (client && client->guest())
      client->send(wire::ServerMessage::Error{std::string(ClientText::guestRefused)});
    else
      areas.remote.answerRemoteCard(answer->request, answer->session, answer->decision);
    return;
  }
  if (client && client->guest()) {
    if (answerHeldAsGuest(areas, *answer, *client)) return;
  } else if (const HookDesk::HeldAnswer result = areas.hooks.answerHeld(answer->session, answer->request, answer->decision);
             result != HookDesk::HeldAnswer::NoCard) {
    if (result == HookDesk::HeldAnswer::TooLate && client)
      client->send(wire::ServerMessage::Error{std::string(ClientText::answerTooLate)});
    return;
  }
  // Not a held hook's card: a switch dialog's, or a prompt asked on the agent's screen.
  if (answerSwitchCard(areas, *answer, client)) return;
  answerTerminalCard(areas, *answer, client);
}

void rowInterrupt(DispatchAreas& areas, const ClientMessage& message, const std::shared_ptr<ClientConnection>&) {
  areas.hooks.interrupt(message.as<ClientMessage::Interrupt>()->session);
}

void rowPermissionMode(DispatchAreas& areas, const ClientMessage& message,
                       const std::shared_ptr<ClientConnection>&) {
  const auto* change = message.as<ClientMessage::SetPermissionMode>();
  areas.hooks.setPermissionMode(change->mode, change->session);
}

}  // namespace

void addHookRows(DispatchRows& rows) {
  rows[dispatchRow<ClientMessage::Answer>].now = rowAnswer;
  rows[dispatchRow<ClientMessage::Interrupt>].now = rowInterrupt;
  rows[dispatchRow<ClientMessage::SetPermissionMode>].now = rowPermissionMode;
}

}  // namespace varnel::kit
