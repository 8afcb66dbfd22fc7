#pragma once
// GuestPolicy: a share guest's rules, decided here alone: what a guest may send, by message
// case and by the guest's share role on the session the message names, and what a guest's
// typed text may carry. The clients' desk admits each message of a guest through `admit`
// before the dispatch table sees it, so no row decides a guest's rights again; a row that
// answers a guest's card reads the card's rules here too (`mayAnswerHookCard`).
//
//   GuestPolicy::admit(message, [&](const base::Uuid& s) { return shares.role(account, s); });
//   GuestPolicy::cleanedInput("hi\x1b[A\r\n")     // "hi\n": only text and line breaks
//
// The decision reads only the case (a table indexed by the message's position) and the role
// function. Every case not listed as allowed is refused, so a case added later is refused
// until someone decides otherwise.
//
// Thread safety: pure functions; any thread.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/uuid.h"
#include "node/wire/message/client_message.h"
#include "node/wire/vocabulary/wire_share.h"

namespace varnel::kit::GuestPolicy {

// The guest's role on a session; none when the guest has no share on it.
using RoleOf = std::function<std::optional<wire::WireShareRole>(const base::Uuid& session)>;

bool allows(const wire::ClientMessage& message, const RoleOf& role);
// A guest's message as it may go on: false when `allows` refuses it; a text it sends has
// its control bytes removed (`cleanedInput`), so no key sequence reaches the agent's terminal.
bool admit(wire::ClientMessage& message, const RoleOf& role);

// What the agent's hook card a guest answers asks for, as far as the guest's answer goes.
struct HookCardFacts {
  bool ownerOnly = false;           // the card is the owner's alone
  bool answerableQuestion = false;  // it asks questions a form answers
  bool planApproval = false;        // it asks to approve a plan ("ExitPlanMode")
  bool carriesPlan = false;         // it shows a plan
};
// Whether a guest who writes in the session may give `decision` to such a card: never on an
// owner-only card, never leaving it to the terminal, and answers only to questions or plans.
bool mayAnswerHookCard(const HookCardFacts& card, const wire::ClientMessage::Decision& decision);
// The decision applied for a guest: a plan is approved only in mode "default" (an allow or
// answers on a plan card approve it so), and plan words on an ordinary card become allow
// (approving) or deny (keep planning). `planApproval` none: the request is gone.
wire::ClientMessage::Decision guestDecision(const wire::ClientMessage::Decision& decision,
                                            std::optional<bool> planApproval);
// The word the audit line and the chat's note give a guest's decision.
std::string answerWord(const wire::ClientMessage::Decision& decision);

// A guest's text on its way to the agent's terminal: every control byte (C0 but tab and line
// feed, DEL, and the C1 controls) removed, so no key sequence beyond plain typing gets through.
std::string cleanedInput(std::string_view text);

}  // namespace varnel::kit::GuestPolicy
