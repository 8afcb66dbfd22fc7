#include "node/kit/session/session_host.h"

#include <gtest/gtest.h>

#include <functional>

#include "base/async/manual_executor.h"
#include "base/testing/eventually.h"
#include "node/core/agent/hook_envelope.h"
#include "node/core/transcript/transcript_parser.h"
#include "node/kit/terminal/terminal_test_support.h"

namespace varnel::kit {
namespace VARNEL_UNITY_ID {

struct NoKeys : InputSink {
  bool send(std::string_view) override { return true; }
};

core::TerminalScreen bashPrompt() {
  std::string rule;
  for (int i = 0; i < 40; ++i) rule += "─";
  return core::TerminalScreen(std::vector<std::string>{
      "● Running", rule, " Bash command", "   ls -la", "   List files",
      " Do you want to proceed?", " ❯ 1. Yes", "   2. No", " esc to cancel"});
}

// Only a prompt of a turn counts: the agent runs, has reported its status line, and no
// switch (whose dialogs are the switch watch's) is under way.
TEST(SessionHost, TheOpenPromptIsOnlyATurnsPrompt) {
  struct Case {
    const char* name;
    std::function<void(SessionHost&)> arrange;
    bool open;
  };
  const std::vector<Case> cases{
      {"prompt on the screen", [](SessionHost&) {}, true},
      {"no process", [](SessionHost& h) { h.dropStandInKeys(); }, false},
      {"before the first status line", [](SessionHost& h) { h.processStarted({}); }, false},
      {"switch in flight",
       [](SessionHost& h) {
         h.requestSwitch(core::SessionSwitches::Kind::Model, "opus", std::nullopt);
         h.markSwitchSent(core::SessionSwitches::Kind::Model, 1);
       },
       false},
      {"switch asked, not yet typed",
       [](SessionHost& h) {
         h.requestSwitch(core::SessionSwitches::Kind::Model, "opus", std::nullopt);
       },
       true},
      {"idle screen",
       [](SessionHost& h) {
         h.showOnStandIn(core::TerminalScreen(std::vector<std::string>{"● done", "❯ "}));
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::ManualClock clock;
    base::ManualExecutor executor{clock};
    SessionHost host(base::Uuid::random(), executor);
    host.setStandIn(SessionHost::StandIn{bashPrompt(), std::make_shared<NoKeys>()});
    host.apply(core::StatusLineInfo{.modelID = "claude-sonnet-4-5"});
    c.arrange(host);
    EXPECT_EQ(host.openPrompt().has_value(), c.open);
  }
}

void readTranscript(SessionHost& host, const std::string& json) {
  std::vector<core::ChatLog::Line> lines{core::ChatLog::Line{
      core::TranscriptParser::parseLine(json), static_cast<std::int64_t>(json.size()), true}};
  host.read(std::nullopt, std::move(lines), std::nullopt, {});
}

void turnStarts(SessionHost& host) {
  auto prompt = core::HookEnvelope::decode(
      R"({"hook_event_name":"UserPromptSubmit","session_id":"s","prompt":"Write the note"})");
  ASSERT_TRUE(prompt.isOk());
  host.apply(prompt.value(), {});
}

// An agent that has written the start of its reply to "Write the note" and keeps running.
std::shared_ptr<SessionTerminal> replyingAgent(TerminalRig& rig, const std::string& reply) {
  auto terminal = SessionTerminal::create(60, 20);
  EXPECT_TRUE(terminal
                  ->start(rig.services(), base::Uuid::random(),
                          TerminalRig::shell("stty -echo; printf '\342\235\257 Write the note"
                                             "\n\n\342\227\217 " +
                                             reply + "\n'; read x"))
                  .isOk());
  return terminal;
}

// The reply is read again when the chat changes under an unchanged screen, and from the
// new terminal after a relaunch.
TEST(SessionHost, TheLiveReplyIsReadAgainForAChangedChatOrANewTerminal) {
  TerminalRig rig;
  base::ManualClock clock;
  base::ManualExecutor executor{clock};
  SessionHost host(base::Uuid::random(), executor);
  readTranscript(
      host,
      R"({"type":"user","message":{"role":"user","content":"Write the note"},)"
      R"("uuid":"5b7c8d9e-0000-4000-8000-00000000a001","timestamp":"2026-12-16T20:41:53.536Z"})");

  host.attach(replyingAgent(rig, "alpha words"), {});
  turnStarts(host);
  EXPECT_TRUE(test_support::eventually([&] { return host.liveReply() == "alpha words"; }))
      << host.liveReply().value_or("(none)");
  // The transcript catches up: the reply is no longer live, though the screen stays.
  readTranscript(
      host,
      R"({"type":"assistant","message":{"role":"assistant","content":)"
      R"([{"type":"text","text":"alpha words"}]},)"
      R"("uuid":"5b7c8d9e-0000-4000-8000-00000000a002","timestamp":"2026-12-16T20:41:54.536Z"})");
  EXPECT_EQ(host.liveReply(), std::nullopt);

  host.attach(replyingAgent(rig, "bravo words"), {});
  turnStarts(host);
  EXPECT_TRUE(test_support::eventually([&] { return host.liveReply() == "bravo words"; }))
      << host.liveReply().value_or("(none)");
  host.terminate();
}

// A terminal that shows "one", then each line typed into it.
std::shared_ptr<SessionTerminal> echoingTerminal(TerminalRig& rig) {
  auto terminal = SessionTerminal::create(60, 20);
  EXPECT_TRUE(terminal
                  ->start(rig.services(), base::Uuid::random(),
                          TerminalRig::shell("stty -echo; echo one; while read line; do echo \"$line\"; done"))
                  .isOk());
  return terminal;
}

bool shows(const core::TerminalScreen& screen, const std::string& text) {
  for (const std::string& line : screen.lines)
    if (line == text) return true;
  return false;
}

// A pass over the sessions reads each screen once, drawn off the actor: while it is held,
// the host answers from that drawing however the screen has moved on since, and afterwards
// from the screen as it is. A drawing of another terminal (a launch came between) is not used.
TEST(SessionHost, APassAnswersFromTheScreenDrawnForItUntilItEnds) {
  struct Case {
    const char* name;
    bool drawnFromTheHostsTerminal;
  };
  for (const Case& c : {Case{"the host's terminal", true}, Case{"an earlier launch's", false}}) {
    SCOPED_TRACE(c.name);
    TerminalRig rig;
    base::ManualClock clock;
    base::ManualExecutor executor{clock};
    SessionHost host(base::Uuid::random(), executor);
    auto earlier = echoingTerminal(rig);
    host.attach(echoingTerminal(rig), {});
    for (const auto& terminal : {earlier, host.terminal()})
      ASSERT_TRUE(test_support::eventually([&] { return shows(terminal->screen(), "one"); }));

    const SessionHost::PassScreen drawn =
        SessionHost::PassScreen::read(c.drawnFromTheHostsTerminal ? host.terminal() : earlier);
    host.beginPass(drawn);
    ASSERT_TRUE(host.terminal()->send("two\r"));
    ASSERT_TRUE(test_support::eventually([&] { return shows(host.terminal()->screen(), "two"); }));
    EXPECT_EQ(shows(host.terminalScreen(), "two"), !c.drawnFromTheHostsTerminal);
    host.endPass();
    EXPECT_TRUE(shows(host.terminalScreen(), "two"));
    host.terminate();
    earlier->terminate(std::chrono::milliseconds(0));
  }
}

// Texts held for an agent process end with it: a launch that replaces a running agent drops
// them and who sent them. Texts held while the session first starts (its launch attaches the
// terminal before starting it), or before a relaunch of an agent that has already ended (the
// one after the folder-trust step), wait for the agent being launched.
TEST(SessionHost, HeldTextsEndWithTheRunningAgentTheyWereHeldFor) {
  enum class Before { Nothing, NotStarted, Ended, Running };
  struct Case {
    const char* name;
    Before before;
    bool kept;
  };
  const std::vector<Case> cases{
      {"the first launch", Before::Nothing, true},
      {"a launch before the last one started", Before::NotStarted, true},
      {"a relaunch after the agent ended", Before::Ended, true},
      {"a restart of a running agent", Before::Running, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TerminalRig rig;
    base::ManualClock clock;
    base::ManualExecutor executor{clock};
    SessionHost host(base::Uuid::random(), executor);
    if (c.before == Before::NotStarted) host.attach(SessionTerminal::create(60, 20), {});
    if (c.before == Before::Ended || c.before == Before::Running) host.attach(echoingTerminal(rig), {});
    if (c.before == Before::Ended) {
      host.terminal()->terminate(std::chrono::milliseconds(0));
      ASSERT_TRUE(test_support::eventually([&] { return !host.terminal()->running(); }));
    }
    host.input().hold("held-1", "write the note");
    host.input().noteSender("held-1", InputSender{"mina@example.com", "Mina"});

    host.attach(echoingTerminal(rig), {});
    EXPECT_EQ(host.input().held().size(), c.kept ? 1u : 0u);
    EXPECT_EQ(host.input().sender("held-1") != nullptr, c.kept);
    EXPECT_EQ(host.input().hasSenders(), c.kept);
    host.terminate();
  }
}

}  // namespace VARNEL_UNITY_ID
}  // namespace varnel::kit
