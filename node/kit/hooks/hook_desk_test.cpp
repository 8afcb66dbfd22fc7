// The hook desk alone: real session hosts (no agent process) behind a stand-in of the
// sessions hub, the switches and the prompt watch recorded, on a ManualClock. The routes,
// held connections and client answers over a real server are in node_hooks_test.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "base/async/manual_executor.h"
#include "node/core/agent/hook_envelope.h"
#include "node/core/terminal/input_encoder.h"
#include "node/core/terminal/mode_line.h"
#include "node/core/testdata/recordings.h"
#include "node/kit/hooks/hook_desk.h"

namespace varnel::kit {
namespace VARNEL_UNITY_ID {

using core::RoutedMessage;

struct Sessions final : HookSessions {
  std::map<base::Uuid, std::unique_ptr<SessionHost>> hosts;
  core::WorkspaceList list;
  std::vector<std::string> followed;
  SessionHost* host(const base::Uuid& id) override {
    auto found = hosts.find(id);
    return found == hosts.end() ? nullptr : found->second.get();
  }
  std::optional<core::Workspace> workspace(const base::Uuid& id) const override {
    return list.workspace(id);
  }
  std::optional<core::WorkspaceSession> entry(const base::Uuid& id) const override {
    return list.session(id);
  }
  std::optional<std::string> sessionFolder(const base::Uuid& id) const override {
    auto found = list.workspace(id);
    return found ? std::optional(found->folderPath) : std::nullopt;
  }
  void quickenTranscriptWatch(const base::Uuid&) override {}
  // As the hub does, the session core follows the path.
  void follow(const base::Uuid& id, const std::string& path) override {
    followed.push_back(path);
    if (SessionHost* h = host(id)) h->follow(path);
  }
  int reads = 0;
  void readTranscriptNow(const base::Uuid&) override { ++reads; }
  int replyWaits = 0;
  void awaitTurnReply(const base::Uuid&) override { ++replyWaits; }
  void adoptClaudeSession(const base::Uuid&, const base::Uuid&) override {}
  void refreshBranch(const core::Workspace&) override {}
  void retitleFromAgent(const base::Uuid&, const std::string&) override {}
};

struct Switches final : HookSwitches {
  int flushed = 0;
  std::vector<core::StatusLineInfo> seen;
  void flushSwitches(const base::Uuid&, base::Date) override { ++flushed; }
  void switchesSaw(const core::StatusLineInfo& status, const base::Uuid&, base::Date) override {
    seen.push_back(status);
  }
};

struct Prompts final : HookPrompts {
  std::vector<std::optional<base::Date>> hints;
  std::vector<std::string> calls;
  std::vector<core::UserQuestion> questions;
  void waitHinted(const base::Uuid&, std::optional<base::Date> at) override { hints.push_back(at); }
  void askedOnScreen(SessionHost&, std::vector<core::UserQuestion> asked, base::Date) override {
    calls.push_back("asked on screen");
    questions = std::move(asked);
  }
  void leftToTerminal(SessionHost&, std::vector<core::UserQuestion> asked, base::Date) override {
    calls.push_back("left to the terminal");
    questions = std::move(asked);
  }
  void answeredHere(SessionHost&, base::Date) override { calls.push_back("answered here"); }
};

// The books as settings the test sets; their notes are not looked at here.
struct Books final : HookBooks {
  NodeSettings kept;
  const NodeSettings& settings() const override { return kept; }
  void noteTurnEnded(const base::Uuid&, base::Date) override {}
  void noteLiveLimits(const std::optional<core::StatusLineInfo>&, const core::StatusLineInfo&, base::Date) override {}
  void noteOwnerViewedFinish(const base::Uuid&, const core::SessionDisplay&) override {}
};

class HookDeskTest : public ::testing::Test {
 protected:
  HookDeskTest() {
    sessions->list.workspaces.push_back(core::Workspace{
        .id = base::Uuid::random(),
        .name = "work",
        .folderPath = "/work",
        .sessions = {core::WorkspaceSession(session, base::Uuid::random(), std::nullopt, false)}});
    sessions->hosts.emplace(session, std::make_unique<SessionHost>(session, executor));
    desk = HookDesk::create(HookDesk::Services{
        .executor = executor,
        .clock = clock,
        .log = platform::LogLines{},
        .sessions = sessions,
        .marks = marks,
        .switches = switches,
        .prompts = prompts,
        .activelyViewed = [](const base::Uuid&) { return false; },
        .books = books,
        .statusLineSeen = [](const base::Uuid&, base::Date) {},
        .noteWork = [](const std::function<std::string()>&, base::Clock::SteadyTime) {}});
  }
  base::Date now() const {
    return clock.wallDate();
  }
  SessionHost& host() { return *sessions->hosts.at(session); }
  // `held`: the connection a held request waits on (none for hooks answered at once).
  void hook(const std::string& json, std::optional<base::Uuid> request = std::nullopt,
            std::shared_ptr<http::HTTPConnection> held = nullptr) {
    auto envelope = core::HookEnvelope::decode(json);
    ASSERT_TRUE(envelope.isOk()) << json;
    desk->handle(RoutedMessage{.routeID = session,
                               .payload = RoutedMessage::Payload::Hook{envelope.value()},
                               .requestID = request},
                 std::move(held));
    executor.runReady();
  }
  static std::shared_ptr<http::HTTPConnection> heldConnection() {
    return std::make_shared<http::HTTPConnection>(std::weak_ptr<http::detail::ServerCore>{}, 1, std::nullopt);
  }
  void statusLine(const std::string& json) {
    desk->handle(RoutedMessage{.routeID = session,
                               .payload = RoutedMessage::Payload::StatusLine{
                                   base::WireJSON::parse(json).value()}},
                 nullptr);
    executor.runReady();
  }
  // A held permission request of the main agent, shown as the session's card.
  base::Uuid heldRequest() {
    const base::Uuid request = base::Uuid::random();
    hook(R"({"hook_event_name":"PermissionRequest","session_id":"s","tool_name":"Write",)"
         R"("tool_input":{"file_path":"/work/a.txt","content":"x"}})",
         request);
    return request;
  }

  base::ManualClock clock;
  base::ManualExecutor executor{clock};
  PublishSchedule marks{executor};
  std::shared_ptr<Books> books = std::make_shared<Books>();
  NodeSettings& settings = books->kept;
  base::Uuid session = base::Uuid::random();
  std::shared_ptr<Sessions> sessions = std::make_shared<Sessions>();
  std::shared_ptr<Switches> switches = std::make_shared<Switches>();
  std::shared_ptr<Prompts> prompts = std::make_shared<Prompts>();
  std::shared_ptr<HookDesk> desk;
};

// A recorded screen of the real CLI, by its scenario and name.
core::TerminalScreen recorded(const std::string& name) {
  return core::recordings::capturedScreen(core::recordings::sharedCorpus() / "screens" / (name + ".txt"));
}

// The agent's Shift-Tab as the real CLI answers it: each press shows the recorded screen of
// the next mode of the cycle (manual, accept edits, plan) on the session's stand-in.
struct ModeCycle final : InputSink {
  SessionHost* host = nullptr;
  std::vector<std::string> screens{"08-interactive/04-mode-manual", "08-interactive/05-mode-accept-edits",
                                   "08-interactive/06-mode-plan"};
  std::size_t at = 0;
  int presses = 0;
  std::string others;
  bool send(std::string_view written) override {
    if (written != core::ModeLine::shiftTab) {
      others += written;
      return true;
    }
    ++presses;
    at = (at + 1) % screens.size();
    host->showOnStandIn(recorded(screens[at]));
    return true;
  }
};

class HookDeskModeSwitch : public HookDeskTest {
 protected:
  HookDeskModeSwitch() {
    cycle->host = &host();
    host().setStandIn(SessionHost::StandIn{recorded(cycle->screens[0]), cycle});
    host().processStarted(now());
  }
  void showing(const std::string& name) { host().showOnStandIn(recorded(name)); }
  void run(std::chrono::seconds total) {
    executor.runReady();
    for (std::chrono::milliseconds t{0}; t < total; t += std::chrono::milliseconds(10))
      executor.advance(std::chrono::milliseconds(10));
  }
  std::shared_ptr<ModeCycle> cycle = std::make_shared<ModeCycle>();
};

// Shift-Tab goes only to a screen whose mode line is read: in a prompt it chooses for the
// person ("Yes, and switch to accept edits", "approve with this feedback"), so the switch is
// refused with a notice and no key. So is a mode the cycle never reaches.
TEST_F(HookDeskModeSwitch, IsRefusedBeforeAnyKeyWhereAPressWouldChooseForThePerson) {
  using Code = wire::WireText::Code;
  struct Case {
    const char* name;
    const char* screen;
    const char* mode;
    bool card;
    Code notice;
  } cases[] = {
      {"create-file prompt", "09-edit-write-prompts/02-write-prompt", "acceptEdits", false, Code::ModeSwitchBlocked},
      {"edit prompt", "09-edit-write-prompts/04-edit-prompt", "plan", false, Code::ModeSwitchBlocked},
      {"bash prompt", "08-interactive/11-bash-permission-prompt", "acceptEdits", false, Code::ModeSwitchBlocked},
      {"plan approval", "10-plan-mode/01-ready-to-code", "acceptEdits", false, Code::ModeSwitchBlocked},
      {"question form", "11-question-form/01-tab1-database", "plan", false, Code::ModeSwitchBlocked},
      {"folder trust", "08-interactive/01-trust-dialog", "plan", false, Code::ModeSwitchBlocked},
      {"model dialog", "08-interactive/18-model-dialog", "plan", false, Code::ModeSwitchBlocked},
      // A hook's card: the agent asks now, though its screen still shows the mode line.
      {"card over the mode line", "08-interactive/04-mode-manual", "plan", true, Code::ModeSwitchBlocked},
      {"never in the cycle", "08-interactive/04-mode-manual", "dontAsk", false, Code::ModeUnavailable},
      {"bypass without the flag", "08-interactive/04-mode-manual", "bypassPermissions", false, Code::BypassOff},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    showing(c.screen);
    std::optional<base::Uuid> card;
    if (c.card) card = heldRequest();
    desk->setPermissionMode(c.mode, session);
    executor.runReady();
    EXPECT_EQ(cycle->presses, 0);
    EXPECT_EQ(cycle->others, "");
    EXPECT_EQ(desk->part(session).shiftTabsSent, 0);
    const std::optional<wire::WireText> notice = desk->notice(session);
    ASSERT_TRUE(notice.has_value());
    EXPECT_EQ(notice->known(), c.notice);
    if (card) desk->answerHeld(session, *card, wire::ClientMessage::Decision{wire::ClientMessage::Decision::Deny{}});
    run(std::chrono::seconds(6));  // nothing is pressed later either; the notice's time runs out
    EXPECT_EQ(cycle->presses, 0);
  }
}

// On the mode line, one press per mode until it shows; a prompt or card that opens on the way
// stops the presses with the notice, and a restart's new agent gets none of them.
TEST_F(HookDeskModeSwitch, PressesOnTheModeLineAndStopsWhenAPromptOpensOrTheAgentIsReplaced) {
  desk->setPermissionMode("plan", session);
  run(std::chrono::seconds(4));
  EXPECT_EQ(cycle->presses, 2);
  EXPECT_EQ(cycle->at, 2u);
  EXPECT_EQ(desk->notice(session), std::nullopt);

  struct Case {
    const char* name;
    // What the first press brings up in place of the next mode's screen, if anything.
    const char* pressShows;
    std::function<void()> afterThePress;
    std::optional<wire::WireText::Code> notice;
  } cases[] = {
      {"a card opens", nullptr, [&] { heldRequest(); }, wire::WireText::Code::ModeSwitchBlocked},
      {"an edit prompt opens", "09-edit-write-prompts/04-edit-prompt", [] {}, wire::WireText::Code::ModeSwitchBlocked},
      {"the agent is restarted", nullptr, [&] { host().attach(SessionTerminal::create(120, 40), now()); },
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cycle->screens = {"08-interactive/04-mode-manual", "08-interactive/05-mode-accept-edits",
                      "08-interactive/06-mode-plan"};
    if (c.pressShows) cycle->screens[1] = c.pressShows;
    cycle->at = 0;
    cycle->presses = 0;
    showing(cycle->screens[0]);
    // Manual to plan takes two presses: the change comes after the first.
    desk->setPermissionMode("plan", session);
    executor.runReady();
    EXPECT_EQ(cycle->presses, 1);
    c.afterThePress();
    run(std::chrono::seconds(4));
    EXPECT_EQ(cycle->presses, 1);
    const std::optional<wire::WireText> notice = desk->notice(session);
    EXPECT_EQ(notice ? notice->known() : std::nullopt, c.notice);
    for (const core::PendingPermission& pending : std::vector(host().core().permissions().begin(),
                                                              host().core().permissions().end()))
      desk->answerHeld(session, pending.id, wire::ClientMessage::Decision{wire::ClientMessage::Decision::Deny{}});
    run(std::chrono::seconds(6));  // the notice's time runs out before the next case
  }
}

// A card the session drops on its own takes its held connection's answer along (empty, as at
// the session's end): the agent would otherwise wait on its hook for up to a day.
TEST_F(HookDeskTest, ACardTheSessionDropsAnswersItsHeldConnection) {
  // The agent's terminal, for the interrupt's Escape.
  struct Keys final : InputSink {
    std::string bytes;
    bool send(std::string_view written) override {
      bytes += written;
      return true;
    }
  };
  const auto keys = std::make_shared<Keys>();
  host().setStandIn(SessionHost::StandIn{core::TerminalScreen{}, keys});
  struct Case {
    const char* name;
    std::function<void()> drop;
  } cases[] = {
      {"another call of the same tool ran",
       [&] {
         hook(R"({"hook_event_name":"PostToolUse","session_id":"s","tool_name":"Write",)"
              R"("tool_input":{"file_path":"/work/b.txt","content":"y"},"tool_response":{}})");
       }},
      {"a new prompt", [&] { hook(R"({"hook_event_name":"UserPromptSubmit","session_id":"s","prompt":"go on"})"); }},
      {"the turn stopped", [&] { hook(R"({"hook_event_name":"Stop","session_id":"s"})"); }},
      {"an interrupt",
       [&] {
         desk->interrupt(session);
         executor.runReady();
         EXPECT_EQ(keys->bytes, core::InputEncoder::interrupt);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto held = heldConnection();
    const base::Uuid request = base::Uuid::random();
    hook(R"({"hook_event_name":"PermissionRequest","session_id":"s","tool_name":"Write",)"
         R"("tool_input":{"file_path":"/work/a.txt","content":"x"}})",
         request, held);
    ASSERT_EQ(host().core().permissions().size(), 1u);
    EXPECT_FALSE(held->isFinished());
    c.drop();
    EXPECT_TRUE(host().core().permissions().empty());
    EXPECT_TRUE(held->isFinished());
    EXPECT_TRUE(desk->part(session).held.empty());
  }
}

// The turn's start is the desk's: a main agent's prompt sets it, a sub-agent's does not; the
// session's end takes it along.
TEST_F(HookDeskTest, AMainAgentsPromptStartsTheTurnAndTheSessionsEndForgetsIt) {
  EXPECT_EQ(desk->turnStartedAt(session), std::nullopt);
  hook(R"({"hook_event_name":"UserPromptSubmit","session_id":"s","prompt":"go"})");
  const base::Date started = now();
  EXPECT_EQ(desk->turnStartedAt(session), started);
  EXPECT_EQ(host().lastSignal(), started);
  clock.advance(std::chrono::seconds(3));
  hook(R"({"hook_event_name":"UserPromptSubmit","session_id":"s","agent_id":"a1","prompt":"sub"})");
  EXPECT_EQ(desk->turnStartedAt(session), started);
  EXPECT_EQ(host().lastSignal(), now());
  desk->sessionEnded(session);
  EXPECT_EQ(desk->turnStartedAt(session), std::nullopt);
  EXPECT_EQ(desk->findPart(session), nullptr);
}

// Hooks tell the prompt watch when the agent waits on its screen and when it stopped, and
// the switches settle on every hook and status line.
TEST_F(HookDeskTest, HooksReachThePromptWatchAndTheSwitches) {
  hook(R"({"hook_event_name":"Notification","session_id":"s","notification_type":"permission_prompt","message":"m"})");
  hook(R"({"hook_event_name":"Notification","session_id":"s","notification_type":"idle_prompt","message":"m"})");
  hook(R"({"hook_event_name":"Stop","session_id":"s"})");
  EXPECT_EQ(prompts->hints, (std::vector<std::optional<base::Date>>{now(), std::nullopt}));
  EXPECT_EQ(switches->flushed, 3);
  statusLine(R"({"model":{"display_name":"Opus"},"transcript_path":"/t/a.jsonl"})");
  ASSERT_EQ(switches->seen.size(), 1u);
  EXPECT_EQ(switches->seen[0].model, "Opus");
  EXPECT_EQ(sessions->followed, std::vector<std::string>{"/t/a.jsonl"});
}

// The read that follows a hook's answer is for a transcript the session follows: a hook
// that names none before any was named looks for nothing (the watch looks for the file); once
// one is named, every hook reads it, also one that names none. The main agent's turn end
// that names its reply also has the reply waited for (the agent may write it just after).
TEST_F(HookDeskTest, AHookReadsTheTranscriptOnlyOnceTheSessionFollowsOne) {
  struct Step {
    const char* name;
    std::string hook;
    int reads;  // after it
    int replyWaits = 0;
  };
  const Step steps[] = {
      {"naming none, none followed", R"({"hook_event_name":"PreToolUse","session_id":"s","tool_name":"Bash"})", 0},
      {"a turn's end, none followed", R"({"hook_event_name":"Stop","session_id":"s","last_assistant_message":"hi"})",
       0},
      {"naming one",
       R"({"hook_event_name":"PostToolUse","session_id":"s","tool_name":"Bash","transcript_path":"/t/a.jsonl"})", 1},
      {"naming none, one followed", R"({"hook_event_name":"PreToolUse","session_id":"s","tool_name":"Bash"})", 2},
      {"a turn's end naming its reply",
       R"({"hook_event_name":"Stop","session_id":"s","last_assistant_message":"done"})", 3, 1},
      {"a turn's end naming none", R"({"hook_event_name":"Stop","session_id":"s"})", 4, 1},
      {"a sub-agent's end",
       R"({"hook_event_name":"Stop","session_id":"s","agent_id":"a1","last_assistant_message":"sub"})", 5, 1},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    hook(step.hook);
    EXPECT_EQ(sessions->reads, step.reads);
    EXPECT_EQ(sessions->replyWaits, step.replyWaits);
  }
}

// Where a held request's question goes once the node no longer holds it: the agent asks on
// its screen when it hung up; a person's `terminal` answer leaves it there; any other answer
// settles it here.
TEST_F(HookDeskTest, ARequestLeftToTheScreenOrAnsweredHereTellsThePromptWatch) {
  const base::Uuid hungUp = heldRequest();
  ASSERT_EQ(host().core().permissions().size(), 1u);
  desk->handle(RoutedMessage{.routeID = session, .payload = {}, .requestID = hungUp}, nullptr);
  EXPECT_TRUE(host().core().permissions().empty());

  const base::Uuid terminal = heldRequest();
  EXPECT_EQ(desk->answerHeld(session, terminal, {wire::ClientMessage::Decision::Terminal{}}),
            HookDesk::HeldAnswer::Applied);
  const base::Uuid allowed = heldRequest();
  EXPECT_EQ(desk->answerHeld(session, allowed, {wire::ClientMessage::Decision::Allow{}}),
            HookDesk::HeldAnswer::Applied);
  EXPECT_EQ(desk->answerHeld(session, allowed, {wire::ClientMessage::Decision::Allow{}}),
            HookDesk::HeldAnswer::NoCard)
      << "no such card any more";
  EXPECT_EQ(prompts->calls, (std::vector<std::string>{"asked on screen", "left to the terminal",
                                                      "answered here"}));
  EXPECT_TRUE(host().core().permissions().empty());
}

// An answer that crosses the agent's hang-up or the time-out (the route has answered the
// connection empty, its close is still on the way) is too late: the agent asks on its screen
// now, so the question form's questions are kept for it; a `terminal` answer wanted that.
TEST_F(HookDeskTest, AnAnswerCrossingTheHangUpIsTooLate) {
  struct Case {
    const char* name;
    wire::ClientMessage::Decision decision;
    HookDesk::HeldAnswer result;
    const char* watch;
  } cases[] = {
      {"allow", {wire::ClientMessage::Decision::Allow{}}, HookDesk::HeldAnswer::TooLate, "asked on screen"},
      {"deny", {wire::ClientMessage::Decision::Deny{}}, HookDesk::HeldAnswer::TooLate, "asked on screen"},
      {"terminal", {wire::ClientMessage::Decision::Terminal{}}, HookDesk::HeldAnswer::Applied,
       "left to the terminal"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    prompts->calls.clear();
    prompts->questions.clear();
    const auto held = heldConnection();
    const base::Uuid request = base::Uuid::random();
    hook(R"({"hook_event_name":"PermissionRequest","session_id":"s","tool_name":"AskUserQuestion",)"
         R"("tool_input":{"questions":[{"question":"Which?","header":"Pick",)"
         R"("options":[{"label":"A","description":""},{"label":"B","description":""}],"multiSelect":false}]}})",
         request, held);
    ASSERT_EQ(host().core().permissions().size(), 1u);
    held->respond(http::HTTPServer::Response{});  // the route's settle on the hang-up
    EXPECT_EQ(desk->answerHeld(session, request, c.decision), c.result);
    EXPECT_EQ(prompts->calls, std::vector<std::string>{c.watch});
    ASSERT_EQ(prompts->questions.size(), 1u);
    EXPECT_EQ(prompts->questions[0].question, "Which?");
    EXPECT_TRUE(host().core().permissions().empty());
    EXPECT_TRUE(desk->part(session).held.empty());
    // The close that follows finds nothing left to settle.
    desk->handle(RoutedMessage{.routeID = session, .payload = {}, .requestID = request}, nullptr);
    EXPECT_EQ(prompts->calls.size(), 1u);
  }
}

// A message for a session the node does not host changes nothing.
TEST_F(HookDeskTest, AMessageForNoHostedSessionIsDropped) {
  auto envelope = core::HookEnvelope::decode(
      R"({"hook_event_name":"UserPromptSubmit","session_id":"s","prompt":"go"})");
  const base::Uuid other = base::Uuid::random();
  desk->handle(RoutedMessage{.routeID = other,
                             .payload = RoutedMessage::Payload::Hook{envelope.value()}},
               nullptr);
  executor.runReady();
  EXPECT_EQ(desk->findPart(other), nullptr);
  EXPECT_EQ(switches->flushed, 0);
}

// Notices live 5 s on the desk's clock; a newer one is never cleared by an older one's end.
TEST_F(HookDeskTest, ANoticeLastsFiveSecondsUnlessANewerOneReplacesIt) {
  const auto first = wire::WireText::permissionModeUnavailable("plan", "계획 모드");
  const auto second = wire::WireText::permissionModeUnavailable("auto", "자동 모드");
  desk->showNotice(first, session);
  executor.runReady();
  EXPECT_EQ(desk->notice(session), first);
  executor.advance(std::chrono::seconds(3));
  desk->showNotice(second, session);
  executor.runReady();
  executor.advance(std::chrono::seconds(2));  // the first one's time is up: it finds the second
  EXPECT_EQ(desk->notice(session), second);
  executor.advance(std::chrono::seconds(3));
  EXPECT_EQ(desk->notice(session), std::nullopt);
  // No notice is kept for a session the node does not host.
  const base::Uuid other = base::Uuid::random();
  desk->showNotice(first, other);
  executor.runReady();
  EXPECT_EQ(desk->findPart(other), nullptr);
}

}  // namespace VARNEL_UNITY_ID
}  // namespace varnel::kit
