#include "node/kit/session/session_hub.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "base/async/blocking.h"
#include "base/async/serial_executor.h"
#include "base/testing/temp_folder.h"
#include "http/io/io_reactor.h"
#include "node/core/agent/hook_envelope.h"
#include "node/core/launch/claude_locator.h"
#include "node/core/transcript/read_only_file.h"
#include "node/kit/session/test_hub.h"

namespace varnel::kit {

// What the hub keeps in a host for itself, read by these tests.
struct SessionHostProbe {
  static bool reading(const SessionHost& host) { return host.reading_; }
  static std::optional<base::Date> lastNudge(const SessionHost& host) { return host.lastNudge_; }
};

namespace VARNEL_UNITY_ID {

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

// A stand-in for the agent CLI: answers the setup commands and otherwise prints its
// arguments and waits, as the agent does in its terminal. `auth status` reads the
// answer from $HOME/auth.json; when $HOME/slow exists it is removed and the answer
// comes after 2 s (an older check that finishes last).
constexpr char kFakeClaude[] = R"sh(#!/bin/sh
case "$1" in
  auth)
    if [ -e "$HOME/slow" ]; then rm -f "$HOME/slow"; sleep 2; cat "$HOME/auth-slow.json"; exit 0; fi
    cat "$HOME/auth.json"; exit 0 ;;
  --version) echo x >> "$HOME/version-calls"; echo "9.9.9 (Claude Code)"; exit 0 ;;
esac
mkdir -p "$HOME/pids" && : > "$HOME/pids/$$"
echo "ARGS $*"
exec sleep 600
)sh";

// Keeps every publish: a mark may be published (after PublishSchedule::kDelay) before a
// test looks at what is pending.
struct RecordingPublisher : Publisher {
  void publish(const PublishMarks& marks) override {
    std::lock_guard lock(mutex);
    published.push_back(marks);
  }
  bool any() {
    std::lock_guard lock(mutex);
    return !published.empty();
  }
  void clear() {
    std::lock_guard lock(mutex);
    published.clear();
  }
  std::mutex mutex;
  std::vector<PublishMarks> published;
};

// The hub's executor runs on a clock of type C: a ManualClock moves the hub's timers only
// when the test says.
template <class C>
struct HubFixtureOn {
  // Declared first, stopped after the hub: dropped terminals hand their teardown to it.
  std::unique_ptr<http::IoReactor> reactor = http::IoReactor::create().releaseValue();
  test_support::TempFolder folder{"varnel-hub"};
  C clock;
  // The pool's idle workers wait on a clock of their own, never on a manual one.
  base::SystemClock poolClock;
  base::SerialExecutor executor{"hub-test", clock};
  std::unique_ptr<platform::ProcessSpawner> spawner = platform::ProcessSpawner::create().releaseValue();
  // Affine to the executor: dropped there, never beside its timer.
  std::unique_ptr<PublishSchedule> schedule = std::make_unique<PublishSchedule>(executor);
  PublishSchedule& marks = *schedule;
  std::shared_ptr<RecordingPublisher> publisher = std::make_shared<RecordingPublisher>();
  TerminalRegistry terminals;
  std::mutex logMutex;
  std::vector<std::string> errors;
  // After everything its jobs touch: a launch the test no longer waits for may still be
  // spawning and logging on a worker, and the pool's end waits for its workers.
  base::BlockingPool pool{poolClock};
  fs::path home = folder.path() / "home";
  fs::path workspace = folder.path() / "ws";
  fs::path claude = folder.path() / "bin" / "claude";
  std::string shell = "/bin/sh";  // the shells' program ($SHELL)
  std::shared_ptr<SessionHub> hub;
  std::atomic<bool> viewed{false};  // what the hub is told of every session
  std::vector<SessionHub::Services::Account> checks;  // what each setup check told, on the executor
  // What a launch appends to the agent's system prompt (nothing unless a test says), and the
  // sessions whose agent ended without a new launch, on the executor.
  std::function<std::optional<std::string>(const core::WorkspaceSession&)> systemPrompt =
      [](const core::WorkspaceSession&) { return std::nullopt; };
  std::vector<base::Uuid> agentsEnded;
  // What the hub hears when an agent exits, on the executor, and its answer: true as when
  // the exit came at the folder-trust step and the agent is launched again.
  int exitsTold = 0;
  bool exitLaunchesAgain = false;

  HubFixtureOn() : HubFixtureOn(base::BlockingPool::Options{}) {}
  explicit HubFixtureOn(base::BlockingPool::Options poolOptions) : pool(poolClock, poolOptions) {
    marks.setPublisher(publisher);
    fs::create_directories(home);
    fs::create_directories(workspace);
    fs::create_directories(claude.parent_path());
    std::ofstream(claude) << kFakeClaude;
    fs::permissions(claude, fs::perms::owner_all);
    std::ofstream(home / "auth.json") << R"({"loggedIn": true, "email": "ann@example.com"})";
  }
  ~HubFixtureOn() {
    if (hub) base::blocking(executor, hub->stop());
    base::blocking(executor, [&] {
      hub.reset();
      schedule.reset();
    });
    reactor->stop();
  }

  void make(std::optional<std::string> claudePath,
            std::optional<std::string> chosenClaudePath = std::nullopt) {
    hub = SessionHub::create(SessionHub::Services{
        .executor = executor,
        .pool = pool,
        .log = platform::LogLines{[this](platform::LogLevel level, const std::string& line) {
          std::lock_guard lock(logMutex);
          if (level == platform::LogLevel::Error) errors.push_back(line);
        }},
        .marks = marks,
        .terminals = terminals,
        .reactor = *reactor,
        .spawner = *spawner,
        .dataDirectory = folder.path() / "data",
        .settingsDirectory = folder.path() / "settings",
        .claudeProjects = home / ".claude" / "projects",
        .claudePath = std::move(claudePath),
        .environment = {{"HOME", home.string()},
                        {"PATH", "/usr/bin:/bin"},
                        {"SHELL", shell},
                        {"VARNEL_TOKEN", "not-for-shells"}},
        .terminalSize = {100, 30},
        .runSecret = "run-secret",
        .asks = asks(chosenClaudePath),
        .events = events()});
  }

  std::shared_ptr<SessionHubAsks> asks(std::optional<std::string> chosenClaudePath) {
    auto asks = std::make_shared<testing::ScriptedHubAsks>();
    asks->claudePath = [chosenClaudePath] { return chosenClaudePath; };
    asks->portNumber = 7780;
    asks->prompt = [this](const core::WorkspaceSession& session) { return systemPrompt(session); };
    asks->viewed = [this](const base::Uuid&) { return viewed.load(); };
    return asks;
  }
  std::shared_ptr<SessionHubEvents> events() {
    auto events = std::make_shared<testing::ScriptedHubEvents>();
    events->ended = [this](const base::Uuid& id) { agentsEnded.push_back(id); };
    events->exited = [this](const base::Uuid&, SessionHost&, int) {
      ++exitsTold;
      return exitLaunchesAgain;
    };
    events->checked = [this](SetupAccount account) { checks.push_back(account); };
    return events;
  }

  bool waitFor(const std::function<bool()>& condition, int seconds = 20) {
    const auto deadline = SteadyClock::now() + std::chrono::seconds(seconds);
    while (SteadyClock::now() < deadline) {
      if (base::blocking(executor, [&] { return condition(); })) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  std::vector<std::string> errorLines() {
    std::lock_guard lock(logMutex);
    return errors;
  }

  // Starts the hub with one workspace and waits until its agent has printed its arguments.
  bool startOneAgent() {
    base::blocking(executor, hub->start());
    if (base::blocking(executor, hub->addWorkspace(workspace.string(), std::nullopt))) return false;
    return waitFor([&] {
      SessionHost* host = onlyHost();
      return host && screenOf(host).find("ARGS") != std::string::npos;
    });
  }

  SessionHost* onlyHost() {
    return hub->hosts().size() == 1 ? hub->hosts().begin()->second.get() : nullptr;
  }

  std::string screenOf(SessionHost* host) {
    std::string text;
    for (const std::string& line : host->terminalScreen().lines) text += line + "\n";
    return text;
  }
};

using HubFixture = HubFixtureOn<base::SystemClock>;

bool groupAlive(pid_t group) { return group > 0 && ::kill(-group, 0) == 0; }

// The agent's path chosen in the settings is where the agent is found when none is
// configured; a configured path still wins, even when nothing runs there.
TEST(SessionHub, TheAgentIsFoundAtThePathChosenInTheSettings) {
  enum class Path { None, Agent, Missing };
  struct Case {
    const char* name;
    Path configured;
    Path chosen;
    Path found;
    core::ClaudeSetup setup;
  };
  const std::vector<Case> cases{
      {"chosen", Path::None, Path::Agent, Path::Agent, core::ClaudeSetup::Ready},
      {"chosen, not there", Path::None, Path::Missing, Path::None, core::ClaudeSetup::NotInstalled},
      {"configured wins", Path::Missing, Path::Agent, Path::None, core::ClaudeSetup::NotInstalled},
      {"neither", Path::None, Path::None, Path::None, core::ClaudeSetup::NotInstalled}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HubFixture f;
    const auto path = [&](Path p) -> std::optional<std::string> {
      if (p == Path::Agent) return f.claude.string();
      if (p == Path::Missing) return (f.folder.path() / "nothing-here").string();
      return std::nullopt;
    };
    f.make(path(c.configured), path(c.chosen));
    base::blocking(f.executor, f.hub->start());
    ASSERT_TRUE(f.waitFor([&] { return f.hub->setup() == c.setup; }));
    EXPECT_EQ(base::blocking(f.executor, [&] { return f.hub->claudePath(); }), path(c.found));
    EXPECT_EQ(base::blocking(f.executor, [&] { return f.hub->locateClaude(); }), path(c.found));
  }
}

TEST(SessionHub, PendingSwitchesAreStoredAndPassedByTheNextLaunchAndChoicesReportTheirSave) {
  HubFixture f;
  f.make(f.claude.string());
  base::blocking(f.executor, f.hub->start());
  EXPECT_FALSE(base::blocking(f.executor, f.hub->addWorkspace(f.workspace.string(), "s")));
  ASSERT_TRUE(f.waitFor([&] {
    SessionHost* host = f.onlyHost();
    return host && f.screenOf(host).find("ARGS") != std::string::npos;
  }));
  const base::Uuid sessionID =
      base::blocking(f.executor, [&] { return f.hub->list().workspaces.at(0).sessions.at(0).id; });
  base::blocking(f.executor, [&] {
    f.onlyHost()->requestSwitch(core::SessionSwitches::Kind::Model, "opus", std::nullopt);
    f.onlyHost()->requestSwitch(core::SessionSwitches::Kind::Effort, "high", std::nullopt);
    f.hub->startClaude(sessionID);
  });
  ASSERT_TRUE(f.waitFor([&] {
    SessionHost* host = f.onlyHost();
    return host && f.screenOf(host).find("--model opus") != std::string::npos;
  })) << base::blocking(f.executor, [&] { return f.screenOf(f.onlyHost()); });
  base::blocking(f.executor, [&] {
    EXPECT_NE(f.screenOf(f.onlyHost()).find("--effort high"), std::string::npos);
    EXPECT_TRUE(f.onlyHost()->switches().pending().empty());
    EXPECT_EQ(f.hub->list().session(sessionID)->model, "opus");
  });

  // A choice is reported once written, and a write that fails says so.
  std::optional<std::optional<std::string>> told;
  base::blocking(f.executor, [&] {
    f.hub->choose(sessionID, std::nullopt, "low", [&](std::optional<std::string> error) {
      told = error;
    });
  });
  ASSERT_TRUE(f.waitFor([&] { return told.has_value(); }));
  EXPECT_EQ(*told, std::nullopt);
  fs::remove_all(f.folder.path() / "data");
  std::ofstream(f.folder.path() / "data") << "a file where the folder was";
  told.reset();
  base::blocking(f.executor, [&] {
    f.hub->choose(sessionID, "sonnet", std::nullopt, [&](std::optional<std::string> error) {
      told = error;
    });
  });
  ASSERT_TRUE(f.waitFor([&] { return told.has_value(); }));
  EXPECT_NE(*told, std::nullopt);
  fs::remove(f.folder.path() / "data");
}

TEST(SessionHub, ADamagedListIsMovedAsideAndTheNodeStartsEmpty) {
  HubFixture f;
  fs::create_directories(f.folder.path() / "data");
  std::ofstream(f.folder.path() / "data" / "workspaces.json") << "{not json";
  f.make(f.claude.string());
  base::blocking(f.executor, f.hub->start());
  EXPECT_TRUE(base::blocking(f.executor, [&] { return f.hub->list().workspaces.empty(); }));
  ASSERT_EQ(f.errorLines().size(), 1u);
  EXPECT_NE(f.errorLines()[0].find("workspaces.json.broken-"), std::string::npos);
  bool kept = false;
  for (const auto& entry : fs::directory_iterator(f.folder.path() / "data"))
    kept |= entry.path().filename().string().starts_with("workspaces.json.broken-");
  EXPECT_TRUE(kept);
}

TEST(SessionHub, AddedWorkspaceIsSavedLaunchedAndResumedOnceItsTranscriptExists) {
  HubFixture f;
  f.make(f.claude.string());
  base::blocking(f.executor, f.hub->start());
  EXPECT_EQ(base::blocking(f.executor, [&] { return f.hub->setup(); }), core::ClaudeSetup::Ready);
  EXPECT_EQ(base::blocking(f.executor, [&] { return f.hub->claudeVersion(); }),
            std::optional<std::string>("9.9.9 (Claude Code)"));

  // Not a folder: the client's error, nothing added.
  const std::string file = (f.folder.path() / "file.txt").string();
  std::ofstream(file) << "x";
  EXPECT_EQ(base::blocking(f.executor, f.hub->addWorkspace(file, std::nullopt)),
            std::optional<std::string>("폴더가 아니에요: " + file));
  // A NUL cuts the path short for the system: the folder before it must not stand for it.
  const std::string withNul = f.workspace.string() + std::string("\0/elsewhere", 11);
  EXPECT_EQ(base::blocking(f.executor, f.hub->addWorkspace(withNul, std::nullopt)),
            std::optional<std::string>("폴더가 아니에요: " + withNul));
  EXPECT_TRUE(base::blocking(f.executor, [&] { return f.hub->list().workspaces.empty(); }));

  EXPECT_FALSE(base::blocking(f.executor, f.hub->addWorkspace(f.workspace.string(), "첫 세션")));
  ASSERT_TRUE(f.waitFor([&] {
    SessionHost* host = f.onlyHost();
    return host && f.screenOf(host).find("ARGS") != std::string::npos;
  })) << base::blocking(f.executor, [&] { return f.screenOf(f.onlyHost()); });
  const auto [sessionID, agentSession] = base::blocking(f.executor, [&] {
    const auto& session = f.hub->list().workspaces.at(0).sessions.at(0);
    return std::pair{session.id, session.claudeSessionID};
  });
  const std::string first = base::blocking(f.executor, [&] { return f.screenOf(f.onlyHost()); });
  EXPECT_NE(first.find("--session-id " + agentSession.lowerText()), std::string::npos) << first;
  EXPECT_TRUE(f.waitFor([&] {
    std::ifstream in(f.folder.path() / "data" / "workspaces.json");
    auto saved = core::WorkspaceList::decode(std::string(std::istreambuf_iterator<char>(in), {}));
    return saved.isOk() && saved.value() == f.hub->list();
  }));
  EXPECT_TRUE(fs::exists(f.folder.path() / "settings" / (sessionID.lowerText() + ".json")));
  EXPECT_EQ(base::blocking(f.executor, [&] { return f.hub->hostForRoute(sessionID); }),
            base::blocking(f.executor, [&] { return f.hub->hostForAgentSession(agentSession); }));

  // The agent wrote its transcript: the next launch resumes.
  const fs::path projectFolder =
      f.home / ".claude" / "projects" /
      core::TranscriptLocator::projectFolderName(f.workspace.string());
  fs::create_directories(projectFolder);
  std::ofstream(projectFolder / (agentSession.lowerText() + ".jsonl")) << "";
  const pid_t firstGroup = base::blocking(f.executor, [&] { return f.onlyHost()->terminal()->pid(); });
  base::blocking(f.executor, [&] { f.hub->startClaude(sessionID); });
  ASSERT_TRUE(f.waitFor([&] {
    SessionHost* host = f.onlyHost();
    return host->terminal()->pid() != firstGroup &&
           f.screenOf(host).find("--resume " + agentSession.lowerText()) != std::string::npos;
  }));
  // The replaced process and its group are gone; its late exit changed nothing.
  EXPECT_TRUE(f.waitFor([&] { return !groupAlive(firstGroup); }, 10));
  EXPECT_TRUE(base::blocking(f.executor, [&] {
    return std::holds_alternative<core::SessionState::Phase::Idle>(
        f.onlyHost()->core().state().phase.value);
  }));
}

// Two launches asked for at once (a restart while the setup check's launch of waiting
// sessions prepares, say) start one agent: the later takes over the earlier, which would
// otherwise start an agent only to have it killed and replaced.
// The launch asks for the session's system-prompt addition and passes it to the agent; the
// agent's end is told once it is not launched again.
TEST(SessionHub, TheLaunchAppendsTheSessionsSystemPromptAndItsEndIsTold) {
  HubFixture f;
  f.systemPrompt = [](const core::WorkspaceSession& session) -> std::optional<std::string> {
    return "hint-for-" + session.title.value_or("none");
  };
  f.make(f.claude.string());
  base::blocking(f.executor, f.hub->start());
  EXPECT_FALSE(base::blocking(f.executor, f.hub->addWorkspace(f.workspace.string(), "first")));
  ASSERT_TRUE(f.waitFor([&] {
    SessionHost* host = f.onlyHost();
    return host && f.screenOf(host).find("--append-system-prompt hint-for-") != std::string::npos;
  })) << base::blocking(f.executor, [&] { return f.screenOf(f.onlyHost()); });
  const base::Uuid id = base::blocking(f.executor, [&] { return f.onlyHost()->id; });
  EXPECT_TRUE(base::blocking(f.executor, [&] { return f.agentsEnded.empty(); }));
  for (const auto& pid : fs::directory_iterator(f.home / "pids"))
    ::kill(std::stoi(pid.path().filename().string()), SIGKILL);
  ASSERT_TRUE(f.waitFor([&] { return !f.agentsEnded.empty(); }));
  EXPECT_EQ(base::blocking(f.executor, [&] { return f.agentsEnded; }), std::vector<base::Uuid>{id});
}

// Texts held for an agent end with it when it exits, with who sent them; when its exit
// launches it again (the folder-trust step), they wait for the new agent.
TEST(SessionHub, HeldTextsEndWithTheAgentUnlessItsExitLaunchesItAgain) {
  for (const bool launchedAgain : {false, true}) {
    SCOPED_TRACE(launchedAgain ? "launched again" : "ended");
    HubFixture f;
    f.exitLaunchesAgain = launchedAgain;
    f.make(f.claude.string());
    ASSERT_TRUE(f.startOneAgent());
    base::blocking(f.executor, [&] {
      InputPipeline& input = f.onlyHost()->input();
      input.hold("held-1", "write the note");
      input.noteSender("held-1", InputSender{"mina@example.com", "Mina"});
    });
    for (const auto& pid : fs::directory_iterator(f.home / "pids"))
      ::kill(std::stoi(pid.path().filename().string()), SIGKILL);
    ASSERT_TRUE(f.waitFor([&] { return f.exitsTold > 0; }));
    base::blocking(f.executor, [&] {
      const InputPipeline& input = f.onlyHost()->input();
      EXPECT_EQ(input.held().size(), launchedAgain ? 1u : 0u);
      EXPECT_EQ(input.sender("held-1") != nullptr, launchedAgain);
      EXPECT_EQ(f.agentsEnded.size(), launchedAgain ? 0u : 1u);
    });
  }
}

TEST(SessionHub, LaunchesAskedForTogetherStartOneAgent) {
  HubFixture f;
  f.make(f.claude.string());
  ASSERT_TRUE(f.startOneAgent());
  const pid_t firstGroup = base::blocking(f.executor, [&] { return f.onlyHost()->terminal()->pid(); });
  auto started = std::make_shared<std::atomic<int>>(0);
  base::blocking(f.executor, [&] {
    f.hub->onProcessStarted([started](const base::Uuid&) { ++*started; });
    const base::Uuid id = f.onlyHost()->id;
    f.hub->startClaude(id);
    f.hub->startClaude(id);
  });
  ASSERT_TRUE(f.waitFor([&] {
    SessionHost* host = f.onlyHost();
    return host->terminal()->pid() != firstGroup && host->terminal()->running() &&
           f.screenOf(host).find("ARGS") != std::string::npos;
  }));
  EXPECT_EQ(*started, 1);
  EXPECT_TRUE(f.waitFor([&] { return !groupAlive(firstGroup); }, 10));
}

// A folder that is a workspace already stays one workspace: while it has a session, adding it
// again changes nothing; once every session of it was closed, adding it again opens a session
// there (the person asked for one), started like any other.
TEST(SessionHub, AddingAWorkspaceWhoseSessionsWereClosedOpensASessionInIt) {
  HubFixture f;
  f.make(f.claude.string());
  base::blocking(f.executor, f.hub->start());
  ASSERT_FALSE(base::blocking(f.executor, f.hub->addWorkspace(f.workspace.string(), std::nullopt)));
  ASSERT_TRUE(f.waitFor([&] { return f.onlyHost() != nullptr; }));
  const auto first = base::blocking(f.executor, [&] { return f.hub->list().workspaces.at(0); });
  ASSERT_EQ(first.sessions.size(), 1u);

  EXPECT_FALSE(base::blocking(f.executor, f.hub->addWorkspace(f.workspace.string(), "again")));
  EXPECT_EQ(base::blocking(f.executor, [&] { return f.hub->list(); }).workspaces,
            std::vector<core::Workspace>{first});

  base::blocking(f.executor, [&] { f.hub->closeSession(first.sessions.at(0).id); });
  ASSERT_TRUE(base::blocking(f.executor, [&] { return f.hub->hosts().empty(); }));
  EXPECT_FALSE(base::blocking(f.executor, f.hub->addWorkspace(f.workspace.string() + "/", "새 세션")));
  const auto list = base::blocking(f.executor, [&] { return f.hub->list(); });
  ASSERT_EQ(list.workspaces.size(), 1u);
  EXPECT_EQ(list.workspaces.at(0).id, first.id);
  ASSERT_EQ(list.workspaces.at(0).sessions.size(), 1u);
  const core::WorkspaceSession& opened = list.workspaces.at(0).sessions.at(0);
  EXPECT_NE(opened.id, first.sessions.at(0).id);
  EXPECT_EQ(opened.title, std::optional<std::string>("새 세션"));
  EXPECT_TRUE(f.waitFor([&] {
    SessionHost* host = f.onlyHost();
    return host && host->id == opened.id && f.screenOf(host).find("ARGS") != std::string::npos;
  }));
}

// Each setup check tells whether the signed-in account changed: one that appears, goes or
// becomes another changed; the same one again did not.
TEST(SessionHub, EachSetupCheckTellsWhetherTheAccountChanged) {
  using Account = SessionHub::Services::Account;
  HubFixture f;
  f.make(f.claude.string());
  base::blocking(f.executor, f.hub->start());
  struct Case {
    const char* name;
    const char* auth;
    Account told;
  };
  const std::vector<Case> cases{
      {"the same account", R"({"loggedIn": true, "email": "ann@example.com"})", Account::Same},
      {"another account", R"({"loggedIn": true, "email": "bob@example.com"})", Account::Changed},
      {"signed out", R"({"loggedIn": false})", Account::Changed},
      {"still signed out", R"({"loggedIn": false})", Account::Same},
      {"signed in again", R"({"loggedIn": true, "email": "bob@example.com"})", Account::Changed},
  };
  EXPECT_EQ(base::blocking(f.executor, [&] { return f.checks; }),
            std::vector<Account>{Account::Changed})
      << "the start's check found the account";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(f.home / "auth.json") << c.auth;
    base::blocking(f.executor, [&] { f.checks.clear(); });
    base::blocking(f.executor, f.hub->checkSetup());
    EXPECT_EQ(base::blocking(f.executor, [&] { return f.checks; }), std::vector<Account>{c.told});
  }
}

// A running session is busy while its turn runs, while a card waits on its screen, for 3 s
// after a text was sent, and while background tasks it started still run; an idle one, or a
// send 3 s old, is not.
TEST(SessionHub, TheBusyCountHoldsTurnsFreshSendsAndBackgroundTasks) {
  HubFixture f;
  f.make(f.claude.string());
  base::blocking(f.executor, f.hub->start());
  EXPECT_FALSE(base::blocking(f.executor, f.hub->addWorkspace(f.workspace.string(), std::nullopt)));
  ASSERT_TRUE(f.waitFor([&] {
    SessionHost* host = f.onlyHost();
    return host && host->terminal() && host->terminal()->running();
  }));
  const base::Date now = base::Date::fromSecondsSince1970(1'800'000'000);
  const auto hook = [](const char* json) { return core::HookEnvelope::decode(json).value(); };
  struct Case {
    const char* name;
    std::vector<const char*> hooks;
    std::optional<double> sentSecondsAgo;
    int busy;
    bool cardOpen = false;
  };
  const std::vector<Case> cases{
      {"idle", {}, std::nullopt, 0},
      {"a turn runs", {R"({"hook_event_name":"UserPromptSubmit","session_id":"s","prompt":"go"})"},
       std::nullopt, 1},
      {"sent 1 s ago", {}, 1.0, 1},
      {"sent 3 s ago", {}, 3.0, 0},
      {"a card open on the screen", {}, std::nullopt, 1, true},
      {"background tasks after the turn",
       {R"({"hook_event_name":"UserPromptSubmit","session_id":"s","prompt":"go"})",
        R"({"hook_event_name":"Stop","session_id":"s","background_tasks":[)"
        R"({"id":"b1","type":"shell","status":"running","command":"sleep 100"}]})"},
       std::nullopt, 1},
      {"a turn that ended", {R"({"hook_event_name":"UserPromptSubmit","session_id":"s","prompt":"go"})",
                             R"({"hook_event_name":"Stop","session_id":"s"})"},
       std::nullopt, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto counts = base::blocking(f.executor, [&] {
      SessionHost& host = *f.onlyHost();
      host.processStarted(now);
      for (const char* json : c.hooks) host.apply(hook(json), now);
      host.input().promptEnded();
      if (c.sentSecondsAgo) host.input().promptTyped(now.adding(-*c.sentSecondsAgo));
      return f.hub->sessionCounts(now, [&](const base::Uuid&) { return c.cardOpen; });
    });
    EXPECT_EQ(counts, (SessionCounts{1, c.busy}));
  }
}

TEST(SessionHub, StartingAWorkspaceTwiceLeavesOneAgentProcess) {
  HubFixture f;
  f.make(f.claude.string());
  base::blocking(f.executor, f.hub->start());
  EXPECT_FALSE(base::blocking(f.executor, f.hub->addWorkspace(f.workspace.string(), std::nullopt)));
  // Again at once, while the first launch may still be starting.
  base::blocking(f.executor, [&] { f.hub->startWorkspace(f.hub->list().workspaces.at(0)); });
  ASSERT_TRUE(f.waitFor([&] {
    SessionHost* host = f.onlyHost();
    return host && host->terminal() && host->terminal()->running();
  }));
  const pid_t kept = base::blocking(f.executor, [&] { return f.onlyHost()->terminal()->pid(); });
  // Every other agent process the launches made has ended.
  const auto alive = [&] {
    std::vector<pid_t> out;
    // The agent may run before its first line made the folder: then none is listed yet.
    std::error_code notYet;
    for (const auto& entry : fs::directory_iterator(f.home / "pids", notYet)) {
      const pid_t pid = std::stoi(entry.path().filename().string());
      std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
      std::string text(std::istreambuf_iterator<char>(stat), {});
      const auto close = text.rfind(')');
      if (close != std::string::npos && text.at(close + 2) != 'Z') out.push_back(pid);
    }
    return out;
  };
  EXPECT_TRUE(f.waitFor([&] { return alive() == std::vector<pid_t>{kept}; }, 10));
}

// Every listener hears of each host that ends, in the order the listeners were added, while
// the ended host still stands: a session replaced by a new start (its earlier host is still
// the one under the id), a stopped session (already out of the list), and each session left
// when the hub goes.
TEST(SessionHub, EndedSessionsAreToldToEveryListenerInOrder) {
  HubFixture f;
  f.make((f.folder.path() / "missing").string());  // no agent process is started
  std::vector<std::string> told;
  SessionHub* hub = f.hub.get();
  std::map<base::Uuid, std::string> names;
  base::blocking(f.executor, [&] {
    for (std::string listener : {"first", "second"})
      hub->onSessionEnded([&, listener](const base::Uuid& id) {
        const SessionHost* host = hub->host(id);
        told.push_back(listener + " " + names[id] + ": " +
                       (host ? "serial " + std::to_string(host->serial()) : "not listed"));
      });
  });
  base::blocking(f.executor, f.hub->start());
  const fs::path other = f.folder.path() / "ws2";
  fs::create_directories(other);
  ASSERT_FALSE(base::blocking(f.executor, f.hub->addWorkspace(f.workspace.string(), std::nullopt)));
  ASSERT_FALSE(base::blocking(f.executor, f.hub->addWorkspace(other.string(), std::nullopt)));
  base::blocking(f.executor, [&] {
    ASSERT_EQ(hub->list().workspaces.size(), 2u);
    names[hub->list().workspaces.at(0).sessions.at(0).id] = "a";
    names[hub->list().workspaces.at(1).sessions.at(0).id] = "b";
    const base::Uuid a = hub->list().workspaces.at(0).sessions.at(0).id;
    const std::uint64_t earlier = hub->host(a)->serial();
    EXPECT_TRUE(told.empty());
    hub->startWorkspace(hub->list().workspaces.at(0));
    const std::string serial = "serial " + std::to_string(earlier);
    EXPECT_EQ(told, (std::vector<std::string>{"first a: " + serial, "second a: " + serial}));
    EXPECT_NE(hub->host(a)->serial(), earlier);
    told.clear();
    hub->stopSession(a);
    EXPECT_EQ(told, (std::vector<std::string>{"first a: not listed", "second a: not listed"}));
    told.clear();
  });
  base::blocking(f.executor, f.hub->stop());
  base::blocking(f.executor, [&] {
    const base::Uuid b = hub->list().workspaces.at(1).sessions.at(0).id;
    const std::string serial = "serial " + std::to_string(hub->host(b)->serial());
    f.hub.reset();
    EXPECT_EQ(told, (std::vector<std::string>{"first b: " + serial, "second b: " + serial}));
  });
}

TEST(SessionHub, LaunchFailuresReachTheSession) {
  struct Case {
    const char* name;
    std::function<std::optional<std::string>(HubFixture&)> claudePath;
    bool exited;            // the failure ends as an exit of the process
    const char* errorLine;  // part of the ERROR line, or nothing
    const char* launchError;
  };
  const std::vector<Case> cases{
      {"no agent anywhere",
       [](HubFixture& f) { return (f.folder.path() / "missing").string(); }, false, nullptr,
       "claude를 찾지 못했어요. 이 기기에 Claude Code를 설치해 주세요."},
      {"a program that cannot be executed",
       [](HubFixture& f) {
         const fs::path broken = f.folder.path() / "bin" / "broken";
         std::ofstream(broken) << std::string("\x7f" "ELF\x01\x01garbage", 14);
         fs::permissions(broken, fs::perms::owner_all);
         return broken.string();
       },
       true, " 실행 실패: ", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HubFixture f;
    f.make(c.claudePath(f));
    base::blocking(f.executor, f.hub->start());
    EXPECT_FALSE(
        base::blocking(f.executor, f.hub->addWorkspace(f.workspace.string(), std::nullopt)));
    // Launched again as a client's restart does (the setup check found nothing usable in
    // the first case, so nothing was launched yet).
    base::blocking(f.executor, [&] {
      f.publisher->clear();
      f.hub->startClaude(f.onlyHost()->id);
    });
    if (c.exited) {
      EXPECT_TRUE(f.waitFor([&] {
        return std::holds_alternative<core::SessionState::Phase::Exited>(
            f.onlyHost()->core().state().phase.value);
      }));
    } else {
      EXPECT_TRUE(f.waitFor([&] { return f.onlyHost()->core().launchError().has_value(); }));
      EXPECT_EQ(base::blocking(f.executor, [&] { return f.onlyHost()->core().launchError(); }),
                std::optional<std::string>(c.launchError));
    }
    if (c.errorLine) {
      ASSERT_FALSE(f.errorLines().empty());
      EXPECT_NE(f.errorLines().back().find(c.errorLine), std::string::npos);
    } else {
      EXPECT_TRUE(f.errorLines().empty());
    }
    // Marked since the launch: still pending, or already published.
    EXPECT_TRUE(base::blocking(
        f.executor, [&] { return !f.marks.pending().empty() || f.publisher->any(); }));
  }
}

TEST(SessionHub, OverlappingSetupChecksOnlyTheNewestWrites) {
  HubFixture f;
  f.make(f.claude.string());
  std::ofstream(f.home / "slow") << "";
  std::ofstream(f.home / "auth-slow.json") << R"({"loggedIn": false})";
  // The first check is slow and answers "signed out"; the second, started later, is fast
  // and answers "signed in". The older answer arrives last and must not win.
  std::atomic<bool> olderDone{false};
  base::blocking(f.executor, [&] {
    base::spawn(f.executor, [](SessionHub* hub, std::atomic<bool>* done) -> base::Task<void> {
      co_await hub->checkSetup();
      done->store(true);
    }, f.hub.get(), &olderDone);
  });
  ASSERT_TRUE(f.waitFor([&] { return !fs::exists(f.home / "slow"); }));
  base::blocking(f.executor, f.hub->checkSetup());
  EXPECT_EQ(base::blocking(f.executor, [&] { return f.hub->setup(); }), core::ClaudeSetup::Ready);
  ASSERT_TRUE(f.waitFor([&] { return olderDone.load(); }));
  EXPECT_EQ(base::blocking(f.executor, [&] { return f.hub->setup(); }), core::ClaudeSetup::Ready);
  EXPECT_EQ(base::blocking(f.executor, [&] { return f.hub->auth(); })->email,
            std::optional<std::string>("ann@example.com"));
}

TEST(SessionHub, QuietSessionsAreNudgedFromTwoToSixtySecondsAfterTheirLaunch) {
  HubFixture f;
  f.make(f.claude.string());
  base::blocking(f.executor, f.hub->start());
  EXPECT_FALSE(base::blocking(f.executor, f.hub->addWorkspace(f.workspace.string(), std::nullopt)));
  ASSERT_TRUE(f.waitFor([&] {
    SessionHost* host = f.onlyHost();
    return host && host->terminal() && host->terminal()->running();
  }));
  const base::Date launched =
      base::blocking(f.executor, [&] { return *f.onlyHost()->core().launchedAt(); });
  struct Step {
    double after;  // seconds after the launch
    bool nudged;
  };
  for (const Step& step : std::vector<Step>{{1.9, false},
                                            {2.0, true},
                                            {4.9, false},  // 2.9 s after the last nudge
                                            {5.0, true},
                                            {60.0, true},
                                            {63.5, false}}) {
    SCOPED_TRACE(step.after);
    const base::Date at = launched.adding(step.after);
    base::blocking(f.executor, [&] { f.hub->nudgeQuietSessions(at); });
    const auto last = base::blocking(f.executor, [&] { return SessionHostProbe::lastNudge(*f.onlyHost()); });
    EXPECT_EQ(last == at, step.nudged);
  }
  // The nudge narrows by one column and gives the width back 0.08 s later.
  EXPECT_TRUE(f.waitFor([&] {
    return f.onlyHost()->terminal()->size() == SessionTerminal::Size{100, 30};
  }));
}

TEST(SessionHub, TheTranscriptIsReadFastestWhileViewedThenWhileBusyElseSlowly) {
  HubFixture f;
  f.make(f.claude.string());
  base::blocking(f.executor, f.hub->start());
  EXPECT_FALSE(base::blocking(f.executor, f.hub->addWorkspace(f.workspace.string(), std::nullopt)));
  ASSERT_TRUE(f.waitFor([&] { return f.onlyHost() != nullptr; }));
  const base::Date now = base::Date::fromSecondsSince1970(2'000'000'000);
  struct Case {
    const char* name;
    bool viewed;
    std::optional<double> signalAgo;  // seconds since a read last changed the session
    std::chrono::milliseconds interval;
  };
  for (const Case& c : std::vector<Case>{
           // First: a signal once noted stays until the next launch.
           {"nothing", false, std::nullopt, SessionHub::kPollIdle},
           {"viewed", true, std::nullopt, SessionHub::kPollViewed},
           {"viewed and busy", true, 1.0, SessionHub::kPollViewed},
           {"a change 9.9 s ago", false, 9.9, SessionHub::kPollBusy},
           {"a change 10 s ago", false, 10.0, SessionHub::kPollIdle}}) {
    SCOPED_TRACE(c.name);
    f.viewed = c.viewed;
    const auto interval = base::blocking(f.executor, [&] {
      SessionHost* host = f.onlyHost();
      if (c.signalAgo) host->noteSignal(now.adding(-*c.signalAgo));
      host->input().promptEnded();
      return f.hub->transcriptPollInterval(f.hub->hosts().begin()->first, now);
    });
    EXPECT_EQ(interval, c.interval);
  }
  EXPECT_EQ(base::blocking(f.executor,
                           [&] { return f.hub->transcriptPollInterval(base::Uuid::random(), now); }),
            SessionHub::kPollIdle);
}

// A transcript the agent has not written yet is not looked for on every hook (each look is a
// failed open): after a read that found none, hooks naming the same file read nothing until
// kMissingTranscriptRetry has passed. The file that then appears is read at the next hook,
// and a hook naming another file reads it at once.
TEST(SessionHub, AMissingTranscriptIsLookedForAgainOnlyAfterAPause) {
  HubFixtureOn<base::ManualClock> f;
  // No agent: the session stands without a process, whose exit nothing would wait for on a
  // clock that does not move.
  f.make((f.folder.path() / "missing").string());
  base::blocking(f.executor, f.hub->start());
  EXPECT_FALSE(base::blocking(f.executor, f.hub->addWorkspace(f.workspace.string(), std::nullopt)));
  const base::Uuid sessionID = base::blocking(f.executor, [&] { return f.onlyHost()->id; });
  const auto idle = [&] {
    // Posted after every read the calls before started, so a running read is seen.
    return f.waitFor([&] { return !SessionHostProbe::reading(*f.onlyHost()); });
  };
  const auto chatLength = [&] {
    return base::blocking(f.executor, [&] { return f.onlyHost()->core().chat().items().size(); });
  };
  const auto userLine = [](const std::string& text) {
    return R"({"type":"user","uuid":"u-)" + text +
           R"(","timestamp":"2026-01-02T03:04:05Z","message":{"role":"user","content":")" + text +
           R"("}})" "\n";
  };
  const std::string transcript = (f.folder.path() / "later.jsonl").string();
  base::blocking(f.executor, [&] { f.hub->follow(sessionID, transcript); });
  ASSERT_TRUE(idle());
  EXPECT_EQ(chatLength(), 0u);

  std::ofstream(transcript) << userLine("first");
  struct Step {
    const char* name;
    std::chrono::milliseconds advance;
    bool read;
  };
  for (const Step& step : std::vector<Step>{
           {"at once", std::chrono::milliseconds(0), false},
           {"just before the pause ends",
            SessionHub::kMissingTranscriptRetry - std::chrono::milliseconds(1), false},
           {"once it has passed", std::chrono::milliseconds(1), true}}) {
    SCOPED_TRACE(step.name);
    f.clock.advance(step.advance);
    // What a hook does: follow the file it names, then read.
    base::blocking(f.executor, [&] {
      f.hub->follow(sessionID, transcript);
      f.hub->readTranscriptNow(sessionID);
    });
    ASSERT_TRUE(idle());
    EXPECT_EQ(chatLength(), step.read ? 1u : 0u);
  }

  // Missing again under another name: a hook naming that file reads it at once.
  const std::string other = (f.folder.path() / "other.jsonl").string();
  base::blocking(f.executor, [&] { f.hub->follow(sessionID, other + ".gone"); });
  ASSERT_TRUE(idle());
  std::ofstream(other) << userLine("second") << userLine("third");
  base::blocking(f.executor, [&] { f.hub->follow(sessionID, other); });
  ASSERT_TRUE(idle());
  EXPECT_EQ(chatLength(), 2u);
}

// The agent may write a turn's last reply to its transcript only just after the Stop hook
// naming it. From the hook on, the watch reads every kPollReply until the chat holds that
// reply (at most kReplyWatch). A reply read before the turn's end was published goes out
// with it; one read after goes out at once, not a publish delay later.
TEST(SessionHub, AReplyWrittenAfterItsTurnEndedIsReadAtOnceAndFollowsTheTurnsEnd) {
  HubFixtureOn<base::ManualClock> f;
  // No agent (see above): the session has no process.
  f.make((f.folder.path() / "missing").string());
  base::blocking(f.executor, f.hub->start());
  EXPECT_FALSE(base::blocking(f.executor, f.hub->addWorkspace(f.workspace.string(), std::nullopt)));
  const base::Uuid sessionID = base::blocking(f.executor, [&] { return f.onlyHost()->id; });
  const auto idle = [&] { return f.waitFor([&] { return !SessionHostProbe::reading(*f.onlyHost()); }); };
  const std::string transcript = (f.folder.path() / "t.jsonl").string();
  int lines = 0;
  const auto append = [&](const char* type, const std::string& text) {
    const std::string content = std::string(type) == "user" ? "\"" + text + "\""
                                                             : R"([{"type":"text","text":")" + text + R"("}])";
    std::ofstream(transcript, std::ios::app)
        << R"({"type":")" << type << R"(","uuid":"5b7c8d9e-0000-4000-8000-0000000000)" << 10 + lines++
        << R"(","timestamp":"2026-12-16T20:41:54.536Z","message":{"role":")" << type
        << R"(","content":)" << content << "}}\n";
  };
  append("user", "go");
  base::blocking(f.executor, [&] { f.hub->follow(sessionID, transcript); });
  ASSERT_TRUE(idle());
  const auto interval = [&] {
    return base::blocking(f.executor, [&] { return f.hub->transcriptPollInterval(sessionID, base::Date::fromSecondsSince1970(2'000'000'000)); });
  };
  // On the executor.
  const auto replied = [&](const std::string& text) { return f.onlyHost()->core().chat().lastAssistantText() == text; };
  const auto published = [&] {
    std::lock_guard lock(f.publisher->mutex);
    return f.publisher->published;
  };
  // What a hook naming the turn's reply does: the state marked, then the hook's read.
  const auto turnEnds = [&](const std::string& reply) {
    base::blocking(f.executor, [&] {
      f.onlyHost()->apply(core::HookEnvelope::decode(R"({"hook_event_name":"Stop","session_id":"s",)"
                                                     R"("last_assistant_message":")" + reply + "\"}")
                              .value(),
                          base::Date::fromSecondsSince1970(2'000'000'000));
      f.marks.markState();
      f.hub->readTranscriptNow(sessionID);
      f.hub->awaitTurnReply(sessionID);
    });
    return idle();
  };
  const PublishMarks endAndChat{.state = true, .chats = {sessionID}, .details = {sessionID}};
  // What the setup published, or left due, is not the turns'. The list the setup saved is
  // written first: a write's end publishes at once, and one ending during a turn below (a slow
  // disk) would publish that turn's end early.
  ASSERT_TRUE(f.waitFor([&] { return !f.hub->holdsState(); }));
  base::blocking(f.executor, [&] { f.marks.publishNow(); });
  f.publisher->clear();

  {
    SCOPED_TRACE("written before the hook: read by the hook, nothing more");
    append("assistant", "one");
    ASSERT_TRUE(turnEnds("one"));
    EXPECT_TRUE(base::blocking(f.executor, [&] { return replied("one"); }));
    EXPECT_NE(interval(), SessionHub::kPollReply);
    f.clock.advance(PublishSchedule::kDelay);
    ASSERT_TRUE(f.waitFor([&] { return f.publisher->any(); }));
    EXPECT_EQ(published(), std::vector<PublishMarks>{endAndChat});
    f.publisher->clear();
  }
  {
    SCOPED_TRACE("written within the publish delay: goes with the turn's end");
    append("user", "again");
    ASSERT_TRUE(turnEnds("two"));
    EXPECT_EQ(interval(), SessionHub::kPollReply);
    append("assistant", "two");
    f.clock.advance(SessionHub::kPollReply);
    ASSERT_TRUE(f.waitFor([&] { return replied("two"); }));
    EXPECT_NE(interval(), SessionHub::kPollReply);
    EXPECT_TRUE(published().empty());
    f.clock.advance(PublishSchedule::kDelay - SessionHub::kPollReply);
    ASSERT_TRUE(f.waitFor([&] { return f.publisher->any(); }));
    EXPECT_EQ(published(), std::vector<PublishMarks>{endAndChat});
    f.publisher->clear();
  }
  {
    SCOPED_TRACE("written after the turn's end went out: published at once");
    append("user", "more");
    ASSERT_TRUE(turnEnds("three"));
    f.clock.advance(PublishSchedule::kDelay);
    ASSERT_TRUE(f.waitFor([&] { return f.publisher->any(); }));
    EXPECT_EQ(published(), std::vector<PublishMarks>{endAndChat});
    EXPECT_EQ(interval(), SessionHub::kPollReply);
    // Read by the next hook or quick read, whichever comes first; the clock stays.
    append("assistant", "three");
    base::blocking(f.executor, [&] { f.hub->readTranscriptNow(sessionID); });
    ASSERT_TRUE(f.waitFor([&] { return published().size() == 2; }));
    EXPECT_TRUE(base::blocking(f.executor, [&] { return replied("three"); }));
    EXPECT_TRUE(published().back().chats.contains(sessionID));
    EXPECT_NE(interval(), SessionHub::kPollReply);
    f.publisher->clear();
  }
  {
    SCOPED_TRACE("never written: the quick reads end after their window");
    append("user", "last");
    ASSERT_TRUE(turnEnds("four"));
    EXPECT_EQ(interval(), SessionHub::kPollReply);
    f.clock.advance(SessionHub::kReplyWatch - std::chrono::milliseconds(1));
    EXPECT_EQ(interval(), SessionHub::kPollReply);
    f.clock.advance(std::chrono::milliseconds(1));
    EXPECT_NE(interval(), SessionHub::kPollReply);
  }
}

// Holds the pool's only thread until dropped, so that a job given to the pool meanwhile
// stays in its queue where the test can count it.
struct PoolHeld {
  explicit PoolHeld(base::BlockingPool& pool) {
    pool.waitForCounts([](const base::BlockingPool::Counts& c) { return c.queued == 0 && c.idle == c.threads; });
    std::promise<void> started;
    pool.run([&started, gate = gate] {
      started.set_value();
      gate.wait();
    });
    started.get_future().wait();
  }
  ~PoolHeld() { release.set_value(); }
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
};

// A hook reads the transcript at once only when there is one to read: on a session that
// follows no file and has no agent whose file could be looked for, the hook's read goes
// nowhere (no job for the pool, no hand-off back to the node). Once a file is followed, a
// hook finds out on its own thread whether it changed, reads a little it gained there when
// the page cache holds it, and leaves more, or a file cut short or replaced, to the pool.
TEST(SessionHub, AHookReadsTheTranscriptOnlyWhenThereIsOneToRead) {
  HubFixtureOn<base::ManualClock> f(base::BlockingPool::Options{.maxThreads = 1});
  // No agent (see above): the session has no process.
  f.make((f.folder.path() / "missing").string());
  base::blocking(f.executor, f.hub->start());
  EXPECT_FALSE(base::blocking(f.executor, f.hub->addWorkspace(f.workspace.string(), std::nullopt)));
  const base::Uuid sessionID = base::blocking(f.executor, [&] { return f.onlyHost()->id; });
  const auto idle = [&] { return f.waitFor([&] { return !SessionHostProbe::reading(*f.onlyHost()); }); };
  ASSERT_TRUE(idle());
  const auto userLine = [](const std::string& text) {
    return R"({"type":"user","uuid":"u-)" + text +
           R"(","timestamp":"2026-01-02T03:04:05Z","message":{"role":"user","content":")" + text +
           R"("}})" "\n";
  };
  const auto chatLength = [&] {
    return base::blocking(f.executor, [&] { return f.onlyHost()->core().chat().items().size(); });
  };
  // The pool jobs a hook's read leaves queued behind the held thread. The empty job runs
  // after the read's root, posted before it, has handed its work to the pool.
  const auto queuedByAHook = [&] {
    PoolHeld held(f.pool);
    base::blocking(f.executor, [&] { f.hub->readTranscriptNow(sessionID); });
    base::blocking(f.executor, [] {});
    return f.pool.counts().queued;
  };
  EXPECT_EQ(queuedByAHook(), 0u) << "nothing to read";

  const std::string transcript = (f.folder.path() / "t.jsonl").string();
  const auto append = [&](const std::string& text) { std::ofstream(transcript, std::ios::app) << text; };
  append(userLine("first"));
  base::blocking(f.executor, [&] { f.hub->follow(sessionID, transcript); });
  ASSERT_TRUE(idle());
  ASSERT_EQ(chatLength(), 1u);
  // A file system that cannot read only what is cached leaves every read to the pool.
  const bool readsCached = [&] {
    auto file = core::ReadOnlyFile::open(transcript);
    std::string bytes;
    return file.isOk() && file.value().readCachedAt(0, 1, bytes).isOk() && bytes.size() == 1;
  }();
  const std::string replacement = (f.folder.path() / "t2.jsonl").string();
  struct Step {
    const char* name;
    std::function<void()> change;
    std::size_t jobs;
    std::size_t chat;
  };
  for (const Step& step : std::vector<Step>{
           {"unchanged", [] {}, 0, 1},
           {"a line added", [&] { append(userLine("second")); }, readsCached ? 0u : 1u, 2},
           {"more added than a hook reads",
            [&] { append(userLine(std::string(SessionHub::kHookReadBytes, 'x'))); }, 1, 3},
           {"unchanged since", [] {}, 0, 3},
           {"replaced",
            [&] {
              std::ofstream(replacement) << userLine("fourth") << userLine("fifth");
              std::filesystem::rename(replacement, transcript);
            },
            1, 5},
           {"a line added to the new file", [&] { append(userLine("sixth")); }, readsCached ? 0u : 1u, 6}}) {
    SCOPED_TRACE(step.name);
    step.change();
    EXPECT_EQ(queuedByAHook(), step.jobs);
    ASSERT_TRUE(idle());
    EXPECT_EQ(chatLength(), step.chat);
  }
}

std::string screenText(const std::shared_ptr<SessionTerminal>& terminal) {
  std::string text;
  for (const std::string& line : terminal->screen().lines) text += line + "\n";
  return text;
}

TEST(SessionHub, AShellTerminalRunsInItsWorkspaceFolderAndLeavesWithItsWorkspace) {
  HubFixture f;
  f.make(f.claude.string());
  base::blocking(f.executor, f.hub->start());
  EXPECT_FALSE(base::blocking(f.executor, f.hub->addWorkspace(f.workspace.string(), std::nullopt)));
  const base::Uuid workspaceID =
      base::blocking(f.executor, [&] { return f.hub->list().workspaces.at(0).id; });
  EXPECT_EQ(base::blocking(f.executor, [&] { return f.hub->openShell(base::Uuid::random()); }),
            std::optional<std::string>("그 워크스페이스가 없어요"));
  EXPECT_FALSE(base::blocking(f.executor, [&] { return f.hub->openShell(workspaceID); }));
  const auto shell = base::blocking(f.executor, [&] { return f.hub->shells().at(0); });
  EXPECT_EQ(shell.workspaceID, workspaceID);
  EXPECT_EQ(shell.title, "sh");
  ASSERT_TRUE(f.waitFor([&] { return shell.terminal->running(); }));
  // Keystrokes through the fast path, as a client's terminal view sends them.
  const auto now = base::Date::fromSecondsSince1970(1);
  // Typed before the shell is ready, the line is echoed by the terminal and the output may
  // follow the shell's first prompt on its row: the markers hold only once expanded.
  ASSERT_TRUE(
      f.terminals.input(shell.id, "echo \"(pwd:$(pwd))\" \"<$VARNEL_TOKEN>\"\r", now));
  EXPECT_TRUE(f.waitFor([&] {
    const std::string text = screenText(shell.terminal);
    return text.find("(pwd:" + f.workspace.string() + ") <>") != std::string::npos;
  })) << screenText(shell.terminal);
  // Removing the workspace closes its shell.
  base::blocking(f.executor, [&] { f.hub->removeWorkspace(workspaceID); });
  EXPECT_TRUE(base::blocking(f.executor, [&] { return f.hub->shells().empty(); }));
  EXPECT_FALSE(f.terminals.lookup(shell.id));
  EXPECT_TRUE(f.waitFor([&] { return !shell.terminal->running(); }, 10));
}

// A shell closed while it is still starting never runs on: whatever point of its start the
// close meets, the program (one that ignores the hang-up a close sends first) is gone within
// the close's grace, long before the hub goes.
TEST(SessionHub, AShellClosedWhileStartingDoesNotRunOn) {
  HubFixture f;
  const fs::path pids = f.folder.path() / "shell-pids";
  fs::create_directories(pids);
  f.shell = (f.folder.path() / "bin" / "stubborn-shell").string();
  std::ofstream(f.shell) << "#!/bin/sh\ntrap '' HUP\n: > '" << pids.string() << "'/$$\nexec sleep 600\n";
  fs::permissions(f.shell, fs::perms::owner_all);
  f.make(f.claude.string());
  base::blocking(f.executor, f.hub->start());
  for (int delayMs = 0; delayMs < 24; delayMs += 2) {
    SCOPED_TRACE(delayMs);
    base::blocking(f.executor, [&] { f.hub->openMachineShell(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
    base::blocking(f.executor, [&] { f.hub->closeAllShells(); });
    EXPECT_TRUE(base::blocking(f.executor, [&] { return f.hub->shells().empty(); }));
  }
  // Every shell that got to run ends within the grace (and a little), the hub still there.
  std::vector<pid_t> started;
  const auto listStarted = [&] {
    started.clear();
    for (const auto& entry : fs::directory_iterator(pids)) started.push_back(std::stoi(entry.path().filename()));
  };
  const auto deadline = SteadyClock::now() + SessionHost::kTerminateGrace + std::chrono::seconds(5);
  bool allEnded = false;
  while (!allEnded && SteadyClock::now() < deadline) {
    listStarted();
    allEnded = std::none_of(started.begin(), started.end(), [](pid_t pid) { return groupAlive(pid); });
    if (!allEnded) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(allEnded) << started.size() << " shells started";
  for (pid_t pid : started) ::kill(-pid, SIGKILL);
}

TEST(SessionHub, TheSetupTerminalClosesItselfOnceTheAgentIsReady) {
  for (const bool signsIn : {true, false}) {
    SCOPED_TRACE(signsIn ? "signs in" : "stays signed out");
    HubFixture f;
    std::ofstream(f.home / "auth.json") << R"({"loggedIn": false})";
    f.make(f.claude.string());
    base::blocking(f.executor, f.hub->start());
    EXPECT_EQ(base::blocking(f.executor, [&] { return f.hub->setup(); }),
              core::ClaudeSetup::NotLoggedIn);
    // The stand-in's "auth login" prints the status file; a successful sign-in changed it.
    if (signsIn) std::ofstream(f.home / "auth.json") << R"({"loggedIn": true})";
    EXPECT_FALSE(base::blocking(
        f.executor, [&] { return f.hub->runSetup(SessionHub::SetupAction::Login); }));
    const auto opened = base::blocking(f.executor, [&] { return f.hub->setupTerminal(); });
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->title, "Claude Code 로그인");
    EXPECT_TRUE(f.terminals.lookup(opened->id));
    ASSERT_TRUE(f.waitFor([&] {
      return opened->terminal->started() && !opened->terminal->running();
    }));
    if (signsIn) {
      EXPECT_TRUE(f.waitFor([&] { return !f.hub->setupTerminal().has_value(); }));
      EXPECT_EQ(base::blocking(f.executor, [&] { return f.hub->setup(); }),
                core::ClaudeSetup::Ready);
    } else {
      // Checked again (the version is its last question) and still signed out: the
      // terminal stays with its last screen.
      // The stand-in notes the call before it answers: the hub's answer comes after.
      ASSERT_TRUE(f.waitFor([&] {
        std::ifstream calls(f.home / "version-calls");
        return std::count(std::istreambuf_iterator<char>(calls), {}, '\n') >= 2 &&
               f.hub->setup() == core::ClaudeSetup::NotLoggedIn;
      }));
      EXPECT_TRUE(base::blocking(f.executor, [&] { return f.hub->setupTerminal().has_value(); }));
    }
  }
  HubFixture f;
  f.make((f.folder.path() / "missing").string());
  base::blocking(f.executor, f.hub->start());
  EXPECT_EQ(base::blocking(f.executor,
                           [&] { return f.hub->runSetup(SessionHub::SetupAction::Logout); }),
            std::optional<std::string>("claude를 찾지 못했어요. 먼저 설치해 주세요."));
  EXPECT_FALSE(base::blocking(f.executor, [&] { return f.hub->setupTerminal().has_value(); }));
}

}  // namespace
}  // namespace varnel::kit
