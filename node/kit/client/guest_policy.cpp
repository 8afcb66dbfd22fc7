/*
 * Decides what a share guest may do, by looking up a rule for the message's type in a table
 * indexed by the payload variant. The session rules ask `role` what the guest holds on the session
 * the message names, and some demand the write role. allows() only judges, while admit() also
 * strips control characters from the text of a Send. The other functions serve the answers to
 * permission cards: whether a guest may give one, what its decision becomes and which word names
 * it.
 */
#include "node/kit/client/guest_policy.h"

#include <array>
#include <variant>

#include "node/wire/message/guest_input.h"
#include "node/wire/state/session_key.h"

namespace varnel::kit::GuestPolicy {

using wire::ClientMessage;
using wire::WireShareRole;
using Payload = ClientMessage::Payload;
using Rule = bool (*)(const ClientMessage&, const RoleOf&);

namespace {

bool guestAlways(const ClientMessage&, const RoleOf&) { return true; }

bool guestAnyRoleOn(const RoleOf& role, const base::Uuid& session) {
  return role(session).has_value();
}

bool guestWriterOn(const RoleOf& role, const base::Uuid& session) {
  // An empty role never equals Write, so a session not shared with the guest is refused just like
  // a read-only one.
  return role(session) == WireShareRole::Write;
}

// The result of as<C>() is used unchecked, so this rule may only stand in the table row of the
// same type C.
template <class C>
bool guestAnyRole(const ClientMessage& message, const RoleOf& role) {
  return guestAnyRoleOn(role, message.as<C>()->session);
}

template <class C>
bool guestWrite(const ClientMessage& message, const RoleOf& role) {
  return guestWriterOn(role, message.as<C>()->session);
}

bool guestFocus(const ClientMessage& message, const RoleOf& role) {
  const auto& session = message.as<ClientMessage::Focus>()->session;
  // A focus on no session names nothing shared, so it needs no role.
  return !session || guestAnyRoleOn(role, *session);
}

bool guestSend(const ClientMessage& message, const RoleOf& role) {
  const auto* send = message.as<ClientMessage::Send>();
  // A missing file list and an empty one both count as no files.
  return guestWriterOn(role, send->session) && (!send->files || send->files->empty()) &&
         !wire::GuestInput::switchesInputMode(send->text);
}

// Muting names a session by key: only a plain hosted-session id can be shared.
template <class C>
bool guestMute(const ClientMessage& message, const RoleOf& role) {
  auto key = wire::SessionKey::normalized(message.as<C>()->key);
  // A key that does not normalize, or is not a plain id afterwards, is refused without asking for
  // a role.
  if (!key) return false;
  auto session = base::Uuid::parse(*key);
  return session && guestAnyRoleOn(role, *session);
}

// The row comes from the type's place in the variant, so reordering the message types moves the
// rules along with them.
template <class C>
constexpr std::size_t guestRow = wire::caseIndex<C, Payload>;

constexpr std::array<Rule, std::variant_size_v<Payload>> guestRules() {
  // A message type added later stays refused to guests until it gets a row here.
  std::array<Rule, std::variant_size_v<Payload>> rules{};  // null: refused
  rules[guestRow<ClientMessage::Auth>] = guestAlways;
  rules[guestRow<ClientMessage::Ping>] = guestAlways;
  rules[guestRow<ClientMessage::Presence>] = guestAlways;
  rules[guestRow<ClientMessage::NoticeSeen>] = guestAlways;
  rules[guestRow<ClientMessage::ScreenFeatures>] = guestAlways;
  rules[guestRow<ClientMessage::Focus>] = guestFocus;
  rules[guestRow<ClientMessage::OlderChat>] = guestAnyRole<ClientMessage::OlderChat>;
  rules[guestRow<ClientMessage::TerminalAttach>] = guestAnyRole<ClientMessage::TerminalAttach>;
  rules[guestRow<ClientMessage::TerminalDetach>] = guestAnyRole<ClientMessage::TerminalDetach>;
  rules[guestRow<ClientMessage::FocusAgent>] = guestAnyRole<ClientMessage::FocusAgent>;
  rules[guestRow<ClientMessage::LeaveShare>] = guestAnyRole<ClientMessage::LeaveShare>;
  rules[guestRow<ClientMessage::SearchChat>] = guestAnyRole<ClientMessage::SearchChat>;
  rules[guestRow<ClientMessage::MuteSession>] = guestMute<ClientMessage::MuteSession>;
  rules[guestRow<ClientMessage::UnmuteSession>] = guestMute<ClientMessage::UnmuteSession>;
  rules[guestRow<ClientMessage::Send>] = guestSend;
  rules[guestRow<ClientMessage::Interrupt>] = guestWrite<ClientMessage::Interrupt>;
  rules[guestRow<ClientMessage::CancelHeld>] = guestWrite<ClientMessage::CancelHeld>;
  rules[guestRow<ClientMessage::SendNow>] = guestWrite<ClientMessage::SendNow>;
  rules[guestRow<ClientMessage::Answer>] = guestWrite<ClientMessage::Answer>;
  return rules;
}

}  // namespace

bool allows(const ClientMessage& message, const RoleOf& role) {
  static constexpr auto rules = guestRules();
  const Rule rule = rules[message.payload().index()];
  return rule && rule(message, role);
}

bool admit(ClientMessage& message, const RoleOf& role) {
  if (!allows(message, role)) return false;
  if (const auto* send = message.as<ClientMessage::Send>()) {
    // Worked on as a copy, because `send` points into the message that the assignment below
    // replaces. A refused message is left as it came.
    ClientMessage::Send cleaned = *send;
    cleaned.text = cleanedInput(cleaned.text);
    message = std::move(cleaned);
  }
  return true;
}

bool mayAnswerHookCard(const HookCardFacts& card, const ClientMessage::Decision& decision) {
  using D = ClientMessage::Decision;
  if (card.ownerOnly || std::holds_alternative<D::Terminal>(decision.value)) return false;
  // Answers also pass on a plan card, because guestDecision turns them into an approval of the
  // plan.
  if (std::holds_alternative<D::Answers>(decision.value)) return card.answerableQuestion || card.carriesPlan;
  return true;
}

// Fits a guest's decision to the card: `planApproval` is true for a plan, false for another card
// and empty when the card is gone. ApprovePlan with false becomes Allow; with true or empty it
// stays an approval, but its mode is always replaced by "default". Answers with true become that
// same approval, and with false or empty pass unchanged.
ClientMessage::Decision guestDecision(const ClientMessage::Decision& decision,
                                      std::optional<bool> planApproval) {
  using D = ClientMessage::Decision;
  const D approveDefault{D::ApprovePlan{.mode = "default"}};
  const bool plan = planApproval.value_or(false);
  const bool gone = !planApproval.has_value();
  if (std::holds_alternative<D::ApprovePlan>(decision.value))
    return plan || gone ? approveDefault : D{D::Allow{}};
  if (std::holds_alternative<D::KeepPlanning>(decision.value))
    return plan || gone ? decision : D{D::Deny{}};
  if (std::holds_alternative<D::Allow>(decision.value) || std::holds_alternative<D::Answers>(decision.value))
    return plan ? approveDefault : decision;
  return decision;
}

std::string answerWord(const ClientMessage::Decision& decision) {
  using D = ClientMessage::Decision;
  if (std::holds_alternative<D::ApprovePlan>(decision.value)) return "approvePlan";
  if (std::holds_alternative<D::KeepPlanning>(decision.value)) return "keepPlanning";
  if (std::holds_alternative<D::Allow>(decision.value)) return "allow";
  if (std::holds_alternative<D::Deny>(decision.value)) return "deny";
  // Reached by the remaining kinds, Answers among them.
  return "answer";
}

// Drops control characters but keeps tab, newline and other text, so "a\r\nb" becomes "a\nb". Only
// the control itself goes: an escape sequence loses its ESC byte while the printable "[31m" after
// it stays.
std::string cleanedInput(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if ((byte < 0x20 && byte != '\t' && byte != '\n') || byte == 0x7f) continue;
    // C1 controls are U+0080..U+009F, encoded as C2 80..C2 9F.
    if (byte == 0xc2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9f) {
        // Skips the second byte too, since left alone it would be broken UTF-8. A pair such as C2
        // A9 is outside the range, so both its bytes are kept.
        ++i;
        continue;
      }
    }
    out.push_back(static_cast<char>(byte));
  }
  return out;
}

}  // namespace varnel::kit::GuestPolicy
