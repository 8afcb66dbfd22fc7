// The update row over one hosted session whose screen and keys are stand-ins: time is the
// dates the test hands in, the launch is recorded, and the "new agent" is attached by hand.
#include "node/kit/books/update_restarts.h"

#include <gtest/gtest.h>

#include "base/async/manual_executor.h"
#include "node/kit/session/session_host.h"
#include "node/core/testdata/prompt_rule.h"

namespace varnel::kit {
namespace VARNEL_UNITY_ID {

using core::PermissionMode;

struct Keys : InputSink {
  bool send(std::string_view) override { return true; }
};

using core::testdata::rule;

// The agent's idle screen: the input box holds `box`, the last line is `footer`.
core::TerminalScreen screen(const std::string& box = "",
                            const std::string& footer = "  ? for shortcuts") {
  return core::TerminalScreen(std::vector<std::string>{"● done", rule(), "❯ " + box, rule(), footer});
}

base::Date at(double seconds) { return base::Date::fromSecondsSince1970(7'000'000 + seconds); }

// One hosted session; the restarts' lookups answer what the fixture holds.
struct Restarts {
  base::ManualClock clock;
  base::ManualExecutor executor{clock};
  base::Uuid id = base::Uuid::random();
  SessionHost host{id, executor};
  std::vector<std::string> logged;
  std::vector<std::optional<PermissionMode>> started;
  int noted = 0;
  std::optional<base::Date> keystroke;
  std::optional<core::ClaudeSessionRecord> record;
  bool promptOnScreen = false;
  bool inWSL = false;
  bool listed = true;  // the session is in the hub's list

  struct Lookups final : RestartSessions, RestartScreens {
    explicit Lookups(Restarts& fixture) : r(fixture) {}
    Restarts& r;
    std::vector<base::Uuid> sessionIDs() const override {
      return r.listed ? std::vector<base::Uuid>{r.id} : std::vector<base::Uuid>{};
    }
    SessionHost* host(const base::Uuid& asked) override { return r.listed && asked == r.id ? &r.host : nullptr; }
    std::optional<core::WorkspaceSession> entry(const base::Uuid&) const override { return std::nullopt; }
    bool inWSL(const base::Uuid&) const override { return r.inWSL; }
    std::optional<base::Date> lastKeystroke(const base::Uuid&) const override { return r.keystroke; }
    void start(const base::Uuid&, std::optional<PermissionMode> mode) override { r.started.push_back(mode); }
    std::optional<core::ClaudeSessionRecord> record(SessionHost&, base::Date) override { return r.record; }
    bool promptOnScreen(SessionHost&) override { return r.promptOnScreen; }
  };
  std::shared_ptr<Lookups> lookups = std::make_shared<Lookups>(*this);
  UpdateRestarts restarts{UpdateRestarts::Services{
      .log = platform::LogLines{[this](platform::LogLevel, const std::string& line) { logged.push_back(line); }},
      .sessions = lookups,
      .screens = lookups,
      .noted = [this](const base::Uuid&) { ++noted; },
      .noteID = [] { return std::string("update-note"); }}};
  UpdateRestarts::NodeFacts node{.enabled = true, .installed = "2.1.3"};

  Restarts() {
    host.setStandIn(SessionHost::StandIn{screen(), std::make_shared<Keys>()});
    agentUp(at(-100), "2.1.2");
  }
  // A (new) agent process attached at `when` and reported its status line.
  void agentUp(base::Date when, std::optional<std::string> version) {
    host.processStarted(when);
    host.apply(core::StatusLineInfo{.model = "Opus", .version = std::move(version)});
  }
  // Ticks every second from `from` to `to`, both included.
  void tick(double from, double to) {
    for (double t = from; t <= to; t += 1) restarts.apply(node, at(t));
  }
  bool logHas(std::string_view text) const {
    for (const auto& line : logged)
      if (line.find(text) != std::string::npos) return true;
    return false;
  }
};

TEST(UpdateRestarts, AnIdleOldAgentIsRestartedConfirmedByItsStatusLineAndNoted) {
  Restarts r;
  r.tick(0, 59);
  EXPECT_TRUE(r.started.empty()) << "restarted before 60 s of idleness";
  r.tick(60, 60);
  ASSERT_EQ(r.started.size(), 1u);
  EXPECT_TRUE(r.logHas("Claude Code 업데이트를 적용하려고 쉬는 세션을 다시 켰어요 (" + r.id.text() + ")"));
  // The old agent's status line, before the new one is attached, confirms nothing; neither
  // do ticks while the launch is on its way.
  r.restarts.statusLine(r.id, at(60.5));
  r.tick(61, 62);
  EXPECT_TRUE(r.restarts.watchOf(r.id).attempt);
  EXPECT_EQ(r.started.size(), 1u);
  // The new agent comes up; its first status line confirms the restart at once.
  r.agentUp(at(63), "2.1.3");
  r.restarts.statusLine(r.id, at(63.2));
  EXPECT_FALSE(r.restarts.watchOf(r.id).attempt);
  EXPECT_EQ(r.restarts.watchOf(r.id).applied, "2.1.3");
  EXPECT_EQ(r.noted, 1);
  EXPECT_TRUE(r.logHas("Claude Code를 새 버전으로 다시 켰어요 (" + r.id.text() + ", 2.1.3)"));
  const auto note = r.restarts.note(r.host);
  ASSERT_EQ(note.size(), 1u);
  EXPECT_EQ(note[0].id, "update-note");
  EXPECT_EQ(note[0].kind, wire::WireSegment::Kind::Command);
  EXPECT_EQ(note[0].label, "Claude Code를 새 버전으로 다시 켰어요");
  EXPECT_EQ(note[0].note, true);
  EXPECT_EQ(note[0].labelText, wire::WireText::claudeRestarted());
  // Nothing is pending any more: no second restart.
  r.tick(64, 200);
  EXPECT_EQ(r.started.size(), 1u);
}

TEST(UpdateRestarts, EachBlockerHoldsTheRestartAndStartsTheSixtySecondsAgain) {
  struct Case {
    const char* name;
    std::function<void(Restarts&)> block;
  };
  const std::vector<Case> cases = {
      {"a keystroke less than a minute ago", [](Restarts& r) { r.keystroke = at(29); }},
      {"a prompt just sent", [](Restarts& r) { r.host.input().promptTyped(at(29)); }},
      {"a held input", [](Restarts& r) { r.host.input().hold("h", "다음"); }},
      {"a send-now moments ago", [](Restarts& r) { r.host.input().sendNowPressed(at(29)); }},
      {"a draft in the input box",
       [](Restarts& r) { r.host.showOnStandIn(screen("반쯤 쓴 글")); }},
      {"a screen without an input box",
       [](Restarts& r) { r.host.showOnStandIn(core::TerminalScreen(std::vector<std::string>{"loading"})); }},
      {"a prompt on the screen", [](Restarts& r) { r.promptOnScreen = true; }},
      {"a busy session record",
       [](Restarts& r) { r.record = core::ClaudeSessionRecord{.busy = true}; }},
      {"a session record that waits",
       [](Restarts& r) { r.record = core::ClaudeSessionRecord{.waiting = "permission prompt"}; }},
      {"no process", [](Restarts& r) { r.host.dropStandInKeys(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Restarts r;
    r.tick(0, 29);  // idle for 29 s
    c.block(r);
    r.tick(30, 30);
    EXPECT_FALSE(r.restarts.watchOf(r.id).idleSince);
    r.tick(31, 100);
    EXPECT_TRUE(r.started.empty());
  }
  // Typing lifts by itself: a minute after the keystroke the 60 s start from zero.
  Restarts r;
  r.keystroke = at(29);
  r.tick(0, 148);
  EXPECT_TRUE(r.started.empty());
  r.tick(149, 149);
  EXPECT_EQ(r.started.size(), 1u);
}

TEST(UpdateRestarts, OffInWSLOrUpToDateNothingHappens) {
  {
    Restarts r;
    r.node.enabled = false;
    r.tick(0, 200);
    EXPECT_TRUE(r.started.empty());
    EXPECT_FALSE(r.restarts.watchOf(r.id).idleSince);
  }
  {
    Restarts r;
    r.inWSL = true;
    r.tick(0, 200);
    EXPECT_TRUE(r.started.empty());
  }
  {
    Restarts r;
    r.node.installed = "2.1.2";
    r.tick(0, 200);
    EXPECT_TRUE(r.started.empty());
  }
}

TEST(UpdateRestarts, TheUpdateNoticeAloneNamesAnUpdateAndIsReported) {
  Restarts r;
  r.host.apply(core::StatusLineInfo{.model = "Opus"});  // no version to compare
  r.host.showOnStandIn(screen("", "  ✓ Update installed · Restart to apply"));
  EXPECT_TRUE(r.restarts.apply(r.node, at(0)));
  r.tick(1, 60);
  ASSERT_EQ(r.started.size(), 1u);
  EXPECT_EQ(r.restarts.watchOf(r.id).attempt->key, "notice 2.1.3");
}

TEST(UpdateRestarts, TheNewAgentKeepsThePermissionModeWhereAllowed) {
  struct Case {
    const char* name;
    std::string footer;
    bool allowBypass;
    std::optional<PermissionMode> kept;
  };
  const std::vector<Case> cases = {
      {"plan", "  ⏸ plan mode on (shift+tab to cycle)", false, PermissionMode::Plan},
      {"accept edits", "  ⏵⏵ accept edits on (shift+tab to cycle)", false,
       PermissionMode::AcceptEdits},
      {"auto is the agent's own", "  ⏵⏵ auto mode on (shift+tab to cycle)", false, std::nullopt},
      {"bypass not allowed", "  ⏵⏵ bypass permissions on (shift+tab to cycle)", false,
       std::nullopt},
      {"bypass allowed", "  ⏵⏵ bypass permissions on (shift+tab to cycle)", true,
       PermissionMode::BypassPermissions},
      {"no mode line", "  ? for shortcuts", false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Restarts r;
    r.node.allowBypass = c.allowBypass;
    r.host.showOnStandIn(screen("", c.footer));
    r.tick(0, 60);
    ASSERT_EQ(r.started.size(), 1u);
    EXPECT_EQ(r.started[0], c.kept);
  }
}

TEST(UpdateRestarts, FailedAttemptsBackOffRetryThenGiveUpAndALaterUpdateStartsAfresh) {
  Restarts r;
  r.tick(0, 60);
  ASSERT_EQ(r.started.size(), 1u);
  // 1: the new agent attaches but stays silent for 45 s.
  r.host.processStarted(at(61));
  r.tick(61, 104);
  EXPECT_TRUE(r.restarts.watchOf(r.id).attempt);
  r.tick(105, 105);
  EXPECT_FALSE(r.restarts.watchOf(r.id).attempt);
  EXPECT_TRUE(r.logHas("준비되지 않았어요. 300초 뒤에 다시 해 봐요 (" + r.id.text() + ")"));
  // 2: it exits; the retry waits for its delay and for a quiet keyboard, then uses the
  // failed key.
  r.host.apply(core::SessionSignal::ProcessExited{1}, at(106));
  r.keystroke = at(380);
  r.tick(106, 439);
  EXPECT_EQ(r.started.size(), 1u) << "retried before the delay or while typing";
  r.tick(440, 440);
  ASSERT_EQ(r.started.size(), 2u);
  EXPECT_EQ(r.restarts.watchOf(r.id).attempt->key, "2.1.3");
  // The relaunch fails before attaching: a failed attempt on the next tick.
  r.host.failLaunch("claude를 찾지 못했어요.");
  r.tick(441, 441);
  EXPECT_TRUE(r.logHas("900초 뒤에 다시 해 봐요"));
  // 3: the last attempt fails too: given up with the count 3.
  r.tick(442, 1341);
  ASSERT_EQ(r.started.size(), 3u);
  r.tick(1342, 1342);
  EXPECT_TRUE(r.logHas("3번 모두 준비되지 않아 그만둬요 (" + r.id.text() + ")"));
  EXPECT_EQ(r.restarts.watchOf(r.id).applied, "2.1.3");
  r.tick(1343, 3000);
  EXPECT_EQ(r.started.size(), 3u) << "a given-up update is never tried again";
  // A later update of the same session gets its full set of attempts (the count and the
  // retry state were reset on giving up).
  r.logged.clear();
  r.agentUp(at(3001), "2.1.3");
  r.node.installed = "2.1.4";
  r.tick(3001, 3061);
  ASSERT_EQ(r.started.size(), 4u);
  r.host.processStarted(at(3062));
  r.tick(3062, 3110);
  EXPECT_TRUE(r.logHas("300초 뒤에 다시 해 봐요")) << ::testing::PrintToString(r.logged);
  EXPECT_FALSE(r.logHas("그만둬요"));
}

// The pass keeps a session's watch only while the session is listed: a session that left
// takes its attempt and its idle time with it, so one started again later waits its full
// idle time and is not judged against the old attempt.
TEST(UpdateRestarts, ASessionThatLeftTheListStartsAfresh) {
  Restarts r;
  r.tick(0, 60);
  ASSERT_EQ(r.started.size(), 1u);
  ASSERT_TRUE(r.restarts.watchOf(r.id).attempt);
  r.listed = false;
  r.tick(61, 61);
  EXPECT_FALSE(r.restarts.watchOf(r.id).attempt);
  r.listed = true;
  r.agentUp(at(62), "2.1.2");
  r.tick(62, 121);
  EXPECT_EQ(r.started.size(), 1u) << "restarted before 60 s of idleness of its own";
  r.tick(122, 122);
  EXPECT_EQ(r.started.size(), 2u);
}

}  // namespace VARNEL_UNITY_ID
}  // namespace varnel::kit
