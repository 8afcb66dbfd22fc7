#include <gtest/gtest.h>

#include <map>

#include "node/core/agent/hook_envelope.h"
#include "node/core/testdata/recordings.h"
#include "node/kit/controls/controls_test_support.h"

namespace varnel::kit {
namespace VARNEL_UNITY_ID {

using namespace std::chrono_literals;
using Kind = core::SessionSwitches::Kind;
using Lines = std::vector<std::string>;

using controls_test::idleScreen;

core::TerminalScreen switchIdle() { return idleScreen(); }

struct SwitchFixture : controls_test::OneSessionFixture {
  // Ticks before each second passes: tickFor(3) ticks at 0, 1 and 2 s from the call and returns at
  // 3 s, with no tick at that last moment.
  void tickFor(int seconds) {
    for (int i = 0; i < seconds; ++i) {
      controls->tickSwitches(now());
      run(1s);
    }
  }
  void request(Kind kind, const std::string& value) {
    controls->requestSwitch(kind, value, entry.id, ControlRequester{client, std::nullopt});
  }
  // Gives the same status to the session first and then to the controls. The pair is what settles
  // a switch in flight and stores the model and effort in the entry.
  void statusLine(const std::string& modelID, const std::string& effort) {
    core::StatusLineInfo status{.modelID = modelID, .effort = effort};
    session->apply(status);
    controls->switchesSaw(status, entry.id, now());
  }
  // Flattens the replies in the order they came. An error gives its message; a notice gives its
  // code when it has a text, and its plain message otherwise. Other kinds of message are dropped,
  // so an empty result alone does not prove that nothing was sent.
  std::vector<std::string> said() const {
    std::vector<std::string> out;
    for (const auto& message : replies) {
      if (const auto* error = message.as<wire::ServerMessage::Error>()) out.push_back(error->message);
      if (const auto* notice = message.as<wire::ServerMessage::Notice>())
        out.push_back(notice->text ? std::string(notice->text->code()) : notice->message);
    }
    return out;
  }
};

// With no agent process there is nothing to type into, so the choice is only saved, and the answer
// has to wait for the result of that write.
TEST(SwitchRequests, ASwitchForAStoppedSessionIsSavedOnlyOnceItIsOnDisk) {
  struct Case {
    const char* name;
    std::optional<std::string> saveError;
    std::vector<std::string> said;
  };
  for (const Case& c : std::vector<Case>{
           {"written", std::nullopt, {"switch.saved"}},
           {"write failed", "disk full", {"모델을 저장하지 못했어요: disk full"}},
       }) {
    SCOPED_TRACE(c.name);
    SwitchFixture f;
    f.saveError = c.saveError;
    f.session->dropStandInKeys();  // no agent process
    f.request(Kind::Model, "opus");
    EXPECT_TRUE(f.said().empty()) << "nothing said before the write ended";
    // Lets the save end. Its result picks the reply: switch.saved, or an error that carries "disk
    // full".
    f.run(100ms);
    EXPECT_EQ(f.said(), c.said);
    EXPECT_EQ(f.keys->bytes, "");
    // Nothing stays pending after a failed save either, so a later tick has nothing left to send.
    EXPECT_TRUE(f.session->switches().pending().empty());
  }
}

TEST(SwitchRequests, BadValuesAndTheCurrentModelAreAnsweredWithoutTyping) {
  SwitchFixture f;
  // Blanks around the value and capitals are removed before it is checked, so "  High " is held as
  // "high".
  f.request(Kind::Effort, "  High ");
  EXPECT_EQ(f.session->switches().value(Kind::Effort), "high");
  // Dropped so that this valid effort is neither typed nor answered during run, which would add to
  // the replies compared below.
  f.session->dropSwitch(Kind::Effort);
  f.request(Kind::Effort, "hyper");
  f.request(Kind::Model, "not a model");
  // The session already runs this model, so the request ends in a notice instead of a command.
  f.request(Kind::Model, "claude-sonnet-4-5");
  f.run(1s);
  EXPECT_EQ(f.said(), (std::vector<std::string>{"모르는 노력 수준이에요: hyper",
                                                "모르는 모델이에요: not a model",
                                                "switch.current"}));
}

TEST(SwitchRequests, TypedWhenIdleAndAppliedByTheStatusLine) {
  SwitchFixture f;
  f.session->input().promptTyped(f.now());  // a text was just typed: the agent is busy
  f.request(Kind::Model, "opus");
  f.request(Kind::Effort, "high");
  f.run(1s);
  EXPECT_EQ(f.keys->bytes, "") << "waits 3 s after the last text";
  // One second has already passed, so these ticks come 1, 2 and 3 s after the prompt. The last one
  // reaches the 3 s wait and sends the model.
  f.tickFor(3);
  // ESC[200~ and ESC[201~ are the bracketed paste markers: the command arrives as one paste, and
  // the carriage return after it submits it.
  EXPECT_EQ(f.keys->bytes, "\x1b[200~/model opus\x1b[201~\r") << "the model first, the effort once it settles";
  EXPECT_EQ(f.session->switches().inFlight(), Kind::Model);
  // The full id claude-opus-4-5 settles a request for the alias opus. The effort still reads
  // medium, so that switch stays pending and is typed next.
  f.statusLine("claude-opus-4-5", "medium");
  f.tickFor(3);
  EXPECT_EQ(f.keys->bytes, "\x1b[200~/model opus\x1b[201~\r\x1b[200~/effort high\x1b[201~\r");
  EXPECT_EQ(f.session->switches().inFlight(), Kind::Effort);
  f.statusLine("claude-opus-4-5", "high");
  EXPECT_EQ(f.said(), (std::vector<std::string>{"switch.applied", "switch.applied"}));
  EXPECT_TRUE(f.session->switches().pending().empty());
  // The entry keeps the alias that was asked for, not the full id from the status line.
  EXPECT_EQ(f.entry.model, "opus");
  EXPECT_EQ(f.entry.effort, "high");
}

// A recorded screen of the real CLI, by its scenario and name.
core::TerminalScreen recorded(const std::string& name) {
  // The name is a path below the screens folder without its extension:
  // "08-interactive/18-model-dialog" reads screens/08-interactive/18-model-dialog.txt.
  return core::recordings::capturedScreen(core::recordings::sharedCorpus() / "screens" / (name + ".txt"));
}

// Typed into a dialog, prompt or form, a command's Enter would choose there for the person; in a
// draft it would join the person's text. A due command waits for an idle input box, and the
// second of two waits for the first to settle: the model's dialog would take the effort's Enter.
TEST(SwitchRequests, ACommandWaitsForAnIdleInputBoxAndTheOneBeforeIt) {
  struct Case {
    const char* name;
    core::TerminalScreen screen;
    // Set for the last case only. Its screen is an idle box, so what holds the command back there
    // is the permission pending in the session.
    bool card = false;
  } cases[] = {
      {"model dialog", recorded("08-interactive/18-model-dialog")},
      {"create-file prompt", recorded("09-edit-write-prompts/02-write-prompt")},
      {"bash prompt", recorded("08-interactive/11-bash-permission-prompt")},
      {"question form", recorded("11-question-form/01-tab1-database")},
      {"a draft in the box", idleScreen("half a thought")},
      {"a hook's card", idleScreen(), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SwitchFixture f;
    // Passing f.keys again along with the new screen keeps all typed bytes in the one buffer that
    // the assertions read.
    f.session->setStandIn(SessionHost::StandIn{c.screen, f.keys});
    if (c.card) {
      auto request = core::HookEnvelope::decode(
          R"({"hook_event_name":"PermissionRequest","session_id":"s","tool_name":"Bash","tool_input":{"command":"ls"}})");
      ASSERT_TRUE(request.isOk());
      f.session->addPermission(*core::PendingPermission::create(base::Uuid::random(), request.value()));
    }
    f.request(Kind::Effort, "high");
    f.run(1s);
    // Asks directly for whatever is due, so empty bytes mean that the screen or the card held the
    // command, not just that no tick came.
    f.controls->flushSwitches(f.entry.id, f.now());
    EXPECT_EQ(f.keys->bytes, "");
  }
  // The same rule between two commands. No recent text holds the model back, so it is typed
  // without a tick, and the effort must then stay back even on a direct flush while the model's
  // dialog is up.
  SwitchFixture f;
  f.request(Kind::Model, "opus");
  f.request(Kind::Effort, "high");
  f.run(1s);
  EXPECT_EQ(f.keys->bytes, "\x1b[200~/model opus\x1b[201~\r") << "the effort waits";
  f.session->setStandIn(SessionHost::StandIn{recorded("08-interactive/18-model-dialog"), f.keys});
  f.controls->flushSwitches(f.entry.id, f.now());
  EXPECT_EQ(f.keys->bytes, "\x1b[200~/model opus\x1b[201~\r");
  f.session->setStandIn(SessionHost::StandIn{idleScreen(), f.keys});
  // Settles the model, which frees the effort for the next ticks now that the box is idle again.
  f.statusLine("claude-opus-4-5", "medium");
  f.tickFor(3);
  EXPECT_EQ(f.keys->bytes, "\x1b[200~/model opus\x1b[201~\r\x1b[200~/effort high\x1b[201~\r");
}

TEST(SwitchRequests, AnUnconfirmedSwitchFailsAfterTenSecondsWithWhatTheAgentShows) {
  SwitchFixture f;
  f.request(Kind::Model, "opus");
  f.run(500ms);
  // No status line ever confirms the model. These ticks fall 0.5 to 10.5 s after the request, so
  // the last one is past the ten seconds, and the whole wait gives a single error.
  f.tickFor(11);
  ASSERT_EQ(f.said().size(), 1u);
  EXPECT_TRUE(f.said()[0].starts_with("모델을 바꾸지 못했어요: ")) << f.said()[0];
  EXPECT_NE(f.said()[0].find("지금 모델: "), std::string::npos);
  EXPECT_EQ(f.entry.model, std::nullopt) << "a failed choice is not stored";
}

// The values a message names are titled by the node's title service (the catalogue's), both
// the value asked for and the one the agent shows instead.
TEST(SwitchRequests, MessagesTitleTheirValuesByTheTitleService) {
  SwitchFixture f;
  f.request(Kind::Effort, "high");
  f.run(500ms);
  f.tickFor(11);
  // "effort titled" comes from the title service of the fixture. Seeing it twice shows that both
  // values went through it: high as asked for, medium as what the agent still has.
  EXPECT_EQ(f.said(), (std::vector<std::string>{
                          "노력 수준을 바꾸지 못했어요: effort titled high. 지금 노력 수준: effort "
                          "titled medium. 세션의 터미널에서 확인해 주세요."}));
}

TEST(SwitchRequests, ChatTypedRightAfterASwitchCommandWaitsOutTheGap) {
  SwitchFixture f;
  f.request(Kind::Model, "opus");
  f.run(300ms);
  // Taken once the command has been typed, so that any growth from here on comes from the chat
  // text.
  const std::size_t before = f.keys->bytes.size();
  f.controls->typeChat("hello", f.entry.id, f.now());
  // The text is still held 0.3 + 0.8 = 1.1 s after the request and is there at 1.3 s. The 0.9 s
  // gap counts from the send, which comes a little after the request.
  f.run(800ms);
  EXPECT_EQ(f.keys->bytes.size(), before) << "0.9 s after the send is not reached yet";
  f.run(200ms);
  EXPECT_NE(f.keys->bytes.find("hello"), std::string::npos);
}

// The warning as options to choose, and as the newer CLI asks it (Enter or Escape).
TEST(SwitchRequests, TheRereadWarningIsConfirmedOnceSettledAndTheNoticeSaysSo) {
  for (const Lines& warning : {Lines{" Switch model?", " ❯ 1. Yes, switch to Opus", "   2. No, go back"},
                               Lines{"  Switch model?", "  Your next response will be slower and use more tokens",
                                     "  This conversation is cached for the current model. Switching to Opus "
                                     "means the full history gets re-read.",
                                     "  enter to confirm · esc to cancel"}}) {
    SCOPED_TRACE(warning.back());
    SwitchFixture f;
    f.request(Kind::Model, "opus");
    f.run(500ms);
    // The length before the warning shows, so that substr(typed) below holds only the keys pressed
    // for the warning and not the command.
    const std::size_t typed = f.keys->bytes.size();
    f.session->showOnStandIn(core::TerminalScreen(warning));
    f.controls->tickSwitches(f.now());  // seen
    f.run(500ms);
    f.controls->tickSwitches(f.now());  // not settled yet
    f.run(500ms);
    EXPECT_EQ(f.keys->bytes.size(), typed);
    f.controls->tickSwitches(f.now());  // 1 s unchanged: confirmed
    f.run(500ms);
    EXPECT_EQ(f.keys->bytes.substr(typed), "\r");
    f.controls->tickSwitches(f.now());  // still there 0.5 s later: not pressed again yet
    f.run(500ms);
    EXPECT_EQ(f.keys->bytes.substr(typed), "\r");
    f.session->showOnStandIn(switchIdle());
    f.statusLine("claude-opus-4-5", "medium");
    ASSERT_EQ(f.replies.size(), 1u);
    // said() would return the notice's code, so the test takes the notice itself to look for the
    // words about reading the conversation again.
    const auto* notice = f.replies[0].as<wire::ServerMessage::Notice>();
    ASSERT_TRUE(notice && notice->text);
    EXPECT_NE(notice->message.find("다시 읽어"), std::string::npos) << notice->message;
  }
}

// A dialog raised by a hook is not confirmed for the person as the plain re-read warning is. It
// becomes a card, and the answer picks the key: Change presses Enter, Keep presses Escape, and
// Terminal presses nothing.
TEST(SwitchRequests, AHookConfirmationBecomesOneCardAndItsAnswerPressesKeys) {
  struct Case {
    const char* name;
    SessionControls::CardDecision decision;
    std::string keys;
    std::vector<std::string> said;
    // True for Change alone: its switch still needs a status line to confirm it. Keep cancels the
    // switch with a notice, and Terminal drops it without a reply.
    bool stillPending;
  };
  for (const Case& c : std::vector<Case>{
           {"change", SessionControls::CardDecision::Change, "\r", {}, true},
           {"keep", SessionControls::CardDecision::Keep, "\x1b", {"switch.canceled"}, false},
           {"terminal", SessionControls::CardDecision::Terminal, "", {}, false},
       }) {
    SCOPED_TRACE(c.name);
    SwitchFixture f;
    f.request(Kind::Model, "opus");
    f.run(500ms);
    const std::size_t typed = f.keys->bytes.size();
    f.session->showOnStandIn(core::TerminalScreen(
        Lines{"PreModelSwitch hook asked you to confirm", "Reason:", "costs", "",
              " ❯ 1. Yes, switch to Opus", "   2. No, go back"}));
    // Ticks at 0, 0.5 and 1 s, long enough for the unchanged dialog to count as settled.
    for (int i = 0; i < 3; ++i) {
      f.controls->tickSwitches(f.now());
      f.run(500ms);
    }
    ASSERT_TRUE(f.controls->switchCard(f.entry.id));
    // A copy, because the answer removes the card from the controls while its id is still needed
    // here.
    const SwitchCard card = *f.controls->switchCard(f.entry.id);
    EXPECT_EQ(card.question, "PreModelSwitch 훅이 확인을 요청했어요. Opus 모델로 바꿀까요?");
    EXPECT_EQ(f.keys->bytes.size(), typed) << "nothing pressed before the answer";
    // An answer with an unknown id is refused and leaves the real card open, so the next call can
    // still succeed.
    EXPECT_FALSE(f.controls->answerSwitchCard(base::Uuid::random(), f.entry.id, c.decision));
    EXPECT_TRUE(f.controls->answerSwitchCard(card.id, f.entry.id, c.decision));
    f.run(1s);
    EXPECT_EQ(f.keys->bytes.substr(typed), c.keys);
    EXPECT_EQ(f.said(), c.said);
    EXPECT_EQ(!f.session->switches().pending().empty(), c.stillPending);
    EXPECT_FALSE(f.controls->switchCard(f.entry.id));
  }
}

TEST(SwitchRequests, ASessionWithoutAStoredModelKeepsTheOneItRunsWith) {
  // The agent rewrites the user's own default on every switch; a session that names its
  // model itself is launched with it, whatever another session switched to.
  SwitchFixture f;
  EXPECT_EQ(f.entry.model, std::nullopt);
  // The first status line fills the empty model and effort. With no request behind it, the full id
  // is what gets stored.
  f.statusLine("claude-sonnet-4-5", "medium");
  EXPECT_EQ(f.entry.model, "claude-sonnet-4-5");
  EXPECT_EQ(f.entry.effort, "medium");
  // Cleared so that the second, identical status line is judged alone.
  f.chosen.clear();
  f.statusLine("claude-sonnet-4-5", "medium");
  EXPECT_TRUE(f.chosen.empty()) << "nothing new to store";
}

}  // namespace VARNEL_UNITY_ID
}  // namespace varnel::kit
