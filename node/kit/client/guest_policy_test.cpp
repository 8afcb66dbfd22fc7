/*
 * Runs the guest rules as tables of rows, without a node or a connected client: roles come from
 * small lambdas over random ids, and cards are plain fact records. The first test checks the
 * verdict alone, the second the cleaning of text alone, and the third that `admit` joins the two.
 * The last test covers hook cards in two steps, first whether a decision may be given and then
 * what it turns into. Rows run under a trace with their label or input, so a failure says which
 * one broke.
 */
#include "node/kit/client/guest_policy.h"

#include <gtest/gtest.h>

namespace varnel::kit {
namespace VARNEL_UNITY_ID {

using wire::ClientMessage;
using wire::WireShareRole;

TEST(GuestPolicy, AllowsByCaseAndRole) {
  // Three ids for the three relations a guest can have to a session: a Read share, a Write share,
  // and none, which the lambda reports as nullopt.
  const base::Uuid readable = base::Uuid::random();
  const base::Uuid writable = base::Uuid::random();
  const base::Uuid foreign = base::Uuid::random();
  const GuestPolicy::RoleOf role = [&](const base::Uuid& s) -> std::optional<WireShareRole> {
    if (s == readable) return WireShareRole::Read;
    if (s == writable) return WireShareRole::Write;
    return std::nullopt;
  };
  struct Case {
    const char* what;
    ClientMessage message;
    bool allowed;
  };
  // One default-built file is enough: the row that uses it differs from "writer sends" only in its
  // file list, so the list alone must cause the refusal.
  const std::vector<wire::WireAttachedFile> oneFile(1);
  // Neighbouring rows differ in one point, so each pins one rule. Blanks before "/clear" do not
  // hide the slash, and the full-width "！" is refused although it is not the ASCII sign. The mute
  // rows carry the session as text: a shared id is still recognised with a space before it and a
  // line feed after it, while "ext:" before a shared id is refused. A writer may answer, but may
  // not type into the terminal or resize it.
  const Case cases[] = {
      {"auth", ClientMessage::Auth{"t"}, true},
      {"presence", ClientMessage::Presence{}, true},
      {"focus on nothing", ClientMessage::Focus{}, true},
      {"focus on a shared session", ClientMessage::Focus{.session = readable}, true},
      {"focus on a session not shared", ClientMessage::Focus{.session = foreign}, false},
      {"reader attaches", ClientMessage::TerminalAttach{readable}, true},
      {"reader searches", ClientMessage::SearchChat{.session = readable}, true},
      {"reader sends", ClientMessage::Send{.session = readable, .text = "hi"}, false},
      {"reader answers", ClientMessage::Answer{.session = readable}, false},
      {"writer sends", ClientMessage::Send{.session = writable, .text = "hi"}, true},
      {"writer sends a slash command", ClientMessage::Send{.session = writable, .text = "  /clear"}, false},
      {"writer sends a full-width bang", ClientMessage::Send{.session = writable, .text = "！ls"}, false},
      {"writer sends a file", ClientMessage::Send{.session = writable, .text = "hi", .files = oneFile}, false},
      {"writer answers", ClientMessage::Answer{.session = writable}, true},
      {"writer types into the terminal", ClientMessage::TerminalInput{writable, "x"}, false},
      {"writer resizes", ClientMessage::TerminalResize{.session = writable, .cols = 80, .rows = 24}, false},
      {"mute a shared session", ClientMessage::MuteSession{" " + writable.text() + "\n"}, true},
      {"mute an outside session", ClientMessage::MuteSession{"ext:" + readable.text()}, false},
      {"mute a foreign session", ClientMessage::UnmuteSession{foreign.text()}, false},
      {"rename the node", ClientMessage::RenameNode{"x"}, false},
      {"unknown", ClientMessage::Unknown{"x.y"}, false},
  };
  // EXPECT rather than ASSERT, so one failing row does not keep the later rows from running.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(GuestPolicy::allows(c.message, role), c.allowed);
  }
}

TEST(GuestPolicy, CleanedInputKeepsOnlyTypingAndLineBreaks) {
  struct Case {
    std::string in, out;
  };
  // In the third row ESC and CR go but "[A" stays, because those two are printable: "up\x1b[A\r"
  // becomes "up[A". The last two rows share the lead byte C2: C2 9B is the control U+009B and goes
  // as a whole, C2 A0 is a no-break space and stays, so cleaning has to judge the character and
  // not single bytes. The literal before "2J" is split because a hex escape would otherwise take
  // in the 2 as a further digit.
  const Case cases[] = {
      {"plain 한글 text", "plain 한글 text"},
      {"a\tb\nc", "a\tb\nc"},
      {"up\x1b[A\r", "up[A"},
      {"del\x7f bell\x07", "del bell"},
      {"c1\xc2\x9b" "2J", "c12J"},      // CSI as a C1 control
      {"keep \xc2\xa0 nbsp", "keep \xc2\xa0 nbsp"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(GuestPolicy::cleanedInput(c.in), c.out);
  }
}

// Admission is the one decision: what `allows` refuses stays out, and a writer's text goes on
// cleaned of control bytes; every other message goes on as it came.
TEST(GuestPolicy, AdmitRefusesAsAllowsAndCleansAWritersText) {
  const base::Uuid writable = base::Uuid::random();
  // Knows a single shared session; the fresh random id in the "not shared" row therefore gets no
  // role.
  const GuestPolicy::RoleOf role = [&](const base::Uuid& s) -> std::optional<WireShareRole> {
    if (s == writable) return WireShareRole::Write;
    return std::nullopt;
  };
  struct Case {
    const char* what;
    ClientMessage message;
    std::optional<ClientMessage> admitted;  // none: refused
  };
  // The first row shows both effects of cleaning at once: "up\x1b[A\r\nok" goes on as "up[A\nok",
  // losing ESC and CR and keeping the line feed.
  const Case cases[] = {
      {"a writer's text", ClientMessage::Send{.session = writable, .text = "up\x1b[A\r\nok"},
       ClientMessage::Send{.session = writable, .text = "up[A\nok"}},
      {"a plain text", ClientMessage::Send{.session = writable, .text = "hi"},
       ClientMessage::Send{.session = writable, .text = "hi"}},
      {"a slash command", ClientMessage::Send{.session = writable, .text = "/clear"}, std::nullopt},
      {"a text into a session not shared",
       ClientMessage::Send{.session = base::Uuid::random(), .text = "hi"}, std::nullopt},
      {"focus", ClientMessage::Focus{.session = writable}, ClientMessage::Focus{.session = writable}},
      {"rename the node", ClientMessage::RenameNode{"x"}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A copy, because `admit` may rewrite the message it is given and the row is const.
    ClientMessage message = c.message;
    const bool admitted = GuestPolicy::admit(message, role);
    EXPECT_EQ(admitted, c.admitted.has_value());
    // A refused message is judged by the return value alone; what it holds afterwards is not
    // compared.
    if (c.admitted) {
      EXPECT_EQ(message, *c.admitted);
    }
  }
}

TEST(GuestPolicy, AGuestAnswersHookCardsOnlyWithOneTimeDecisions) {
  using D = ClientMessage::Decision;
  const D allow{D::Allow{}}, deny{D::Deny{}}, terminal{D::Terminal{}}, answers{D::Answers{}};
  // `bypass` names a mode that a guest's approval must not keep, so the rows below can show it
  // replaced by "default".
  const D bypass{D::ApprovePlan{.mode = "bypassPermissions"}}, keep{D::KeepPlanning{.feedback = "more"}};
  const D approveDefault{D::ApprovePlan{.mode = "default"}};
  using GuestPolicy::HookCardFacts;
  using GuestPolicy::answerWord;
  using GuestPolicy::guestDecision;
  using GuestPolicy::mayAnswerHookCard;
  // `tool` has every flag off and is the ordinary card; each other card sets only the flags that
  // make it special.
  const HookCardFacts tool{}, question{.answerableQuestion = true}, plan{.planApproval = true, .carriesPlan = true},
      ownerOnly{.ownerOnly = true};
  struct Case {
    const char* name;
    HookCardFacts card;
    D decision;
    bool allowed;
  };
  // The owner-only row uses `allow`, which passes on the tool card, so only the `ownerOnly` flag
  // can explain its refusal. Answers pass with either a question or a plan, and fail with neither.
  const std::vector<Case> may = {
      {"allow on a tool card", tool, allow, true},
      {"deny on a tool card", tool, deny, true},
      {"leaving it to the terminal", tool, terminal, false},
      {"answers to a card that asks nothing", tool, answers, false},
      {"answers to questions", question, answers, true},
      {"answers to a plan", plan, answers, true},
      {"anything on an owner-only card", ownerOnly, allow, false},
  };
  for (const Case& c : may) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(mayAnswerHookCard(c.card, c.decision), c.allowed);
  }
  struct Adjusted {
    const char* name;
    D decision;
    // Three states: true for a plan card, false for an ordinary card, none when the request no
    // longer exists.
    std::optional<bool> planApproval;
    D applied;
  };
  // `bypass` is run through all three states: true gives approval in "default", false gives a
  // plain allow, and none gives approval in "default" again. `deny` on a plan card stays a deny
  // and does not become keep planning.
  const std::vector<Adjusted> adjusted = {
      {"a plan approved in another mode is approved in default", bypass, true, approveDefault},
      {"plan approval on an ordinary card allows", bypass, false, allow},
      {"plan approval of a request gone stays one, in default", bypass, std::nullopt, approveDefault},
      {"keep planning on a plan card stays", keep, true, keep},
      {"keep planning on an ordinary card denies", keep, false, deny},
      {"allow on a plan card approves it in default", allow, true, approveDefault},
      {"answers on a plan card approve it in default", answers, true, approveDefault},
      {"allow on an ordinary card stays", allow, false, allow},
      {"deny stays", deny, true, deny},
  };
  for (const Adjusted& c : adjusted) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(guestDecision(c.decision, c.planApproval), c.applied);
  }
  // Compared as one list, so the order of the calls must match the order of the words. `Terminal`
  // has no entry; the rows above refuse it to guests.
  EXPECT_EQ((std::vector{answerWord(approveDefault), answerWord(keep), answerWord(allow), answerWord(deny),
                         answerWord(answers)}),
            (std::vector<std::string>{"approvePlan", "keepPlanning", "allow", "deny", "answer"}));
}

}  // namespace VARNEL_UNITY_ID
}  // namespace varnel::kit
