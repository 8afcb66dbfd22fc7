/*
 * Drives one ExternalHub against a temporary agent home, with real child processes standing as the
 * outside agents and a manual clock in place of waiting. The fixture builds the folders, starts a
 * SessionHub with one workspace and then the ExternalHub that refers to it. Tests write
 * transcripts and process records to disk, call the hub on its executor through base::blocking,
 * and read results from its state, its marks files, the log and the frames kept by each client's
 * socket. Hub time passes only when some thread advances the clock, so anything that sleeps or
 * polls needs advanceUntil or a loop that ticks.
 */
#include "node/kit/outside/external_hub.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/async/blocking.h"
#include "base/async/serial_executor.h"
#include "base/json/wire_json.h"
#include "base/testing/process_state.h"
#include "base/testing/temp_folder.h"
#include "http/io/io_reactor.h"
#include "node/core/launch/claude_locator.h"
#include "node/kit/client/recording_socket_testing.h"
#include "node/core/session/status_line.h"
#include "node/kit/outside/system_claude_processes.h"
#include "node/kit/session/test_hub.h"
#include "node/wire/state/session_key.h"
#include "platform/foreign_processes.h"
#include "platform/process/testing/running_child.h"
#include "platform/process/testing/unprivileged_rerun.h"

namespace varnel::kit {
namespace VARNEL_UNITY_ID {

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;
using Takeover = wire::WireExternalSession::Takeover;

// The node's own agent for the session hub: answers the setup commands, then waits.
constexpr char kIdleClaude[] = R"sh(#!/bin/sh
case "$1" in
  auth) echo '{"loggedIn": true}'; exit 0 ;;
  --version) echo "9.9.9 (Claude Code)"; exit 0 ;;
esac
exec cat > /dev/null
)sh";

// Reads the bytes as they are. A file that is missing or cannot be opened gives an empty text, so
// a comparison fails on content and not with an exception.
std::string fileText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Swallows what the publish schedule hands out. The tests ask the hub for its state directly, so
// nothing depends on a publication arriving.
struct NullPublisher : Publisher {
  void publish(const PublishMarks&) override {}
};

// An outside agent: a program named "claude" in the workspace folder that ends on SIGINT,
// or (stubborn) only on SIGKILL. Killed and reaped at the end of the test.
class OutsideAgent {
 public:
  // The initialiser order counts: the child runs first, then line() waits for its first output.
  // The script prints "ready" after it has set its signal handlers, so once ready() is true an
  // interrupt gets the behaviour the test chose and not Python's default.
  OutsideAgent(const fs::path& bin, const fs::path& cwd, bool stubborn)
      : process_(command(bin, stubborn), cwd.string()), ready_(process_.line() == "ready") {}
  pid_t pid() const { return process_.pid(); }
  bool ready() const { return ready_; }
  // Reaps it once it ended (the node never reaps what it did not start).
  bool ended() { return process_.reap(); }

 private:
  // The program is Python behind a link named "claude", so the process is started under that name.
  // The link is made once per bin folder and used again by a later agent.
  static std::vector<std::string> command(const fs::path& bin, bool stubborn) {
    const fs::path program = bin / "claude";
    if (!fs::exists(program)) fs::create_symlink("/usr/bin/python3", program);
    std::string script = "import signal,sys,time\n";
    // An ignored SIGINT and SIGTERM leave only SIGKILL, which no process can ignore. The other
    // kind exits with 0 at the first interrupt.
    script += stubborn ? "signal.signal(signal.SIGINT, signal.SIG_IGN)\n"
                         "signal.signal(signal.SIGTERM, signal.SIG_IGN)\n"
                       : "signal.signal(signal.SIGINT, lambda *a: sys.exit(0))\n";
    // The flush is needed because Python holds back output that does not go to a terminal. The
    // script never returns, so without it the waiting constructor would get no line.
    script += "print('ready', flush=True)\nwhile True: time.sleep(1)\n";
    return {program.string(), "-c", script};
  }
  // Must stay declared before ready_, whose initialiser reads from it.
  platform::process_testing::RunningChild process_;
  bool ready_ = false;
};

// This machine's agent processes, where one kind of call can be held on the pool until the
// test lets it go, and the stop steps asked for are kept.
class HeldControl final : public core::ClaudeProcessControl {
 public:
  // The two looks a test can stop at: whether a pid still lives, and the facts about a process.
  // The other calls go straight through to the system.
  enum class Call { isAlive, facts };
  // Takes effect at the next call of that kind, so a test sets it before it starts the work it
  // wants to catch.
  void hold(Call call) {
    std::lock_guard lock(mutex_);
    held_ = call;
  }
  // True only while a thread is parked in pass(), which tells the test that the look has begun and
  // has not returned.
  bool isHeld() const {
    std::lock_guard lock(mutex_);
    return waiting_;
  }
  // Clearing held_ under the mutex and then notifying lets the parked thread see its condition
  // met. Later calls pass without waiting.
  void release() {
    std::lock_guard lock(mutex_);
    held_.reset();
    changed_.notify_all();
  }
  // Gives a copy taken under the lock, since send() appends from whichever thread runs it.
  std::vector<core::ClaudeStopStep> steps() const {
    std::lock_guard lock(mutex_);
    return steps_;
  }

  std::vector<core::ClaudeSessionRecord> records(const std::string& folder) const override {
    return system_.records(folder);
  }
  std::optional<core::ClaudeProcessFacts> facts(std::int32_t pid) const override {
    pass(Call::facts);
    return system_.facts(pid);
  }
  bool isAlive(std::int32_t pid) const override {
    pass(Call::isAlive);
    return system_.isAlive(pid);
  }
  bool send(core::ClaudeStopStep step, const core::ClaudeSessionRecord& record,
            const core::ClaudeProcessFacts& facts) const override {
    {
      // The step is kept before it is carried out, so an attempt counts even when the system call
      // fails. The lock ends with this block and is not held while the signal is sent.
      std::lock_guard lock(mutex_);
      steps_.push_back(step);
    }
    return system_.send(step, record, facts);
  }
  std::set<std::string> unrecordedSessions(const std::optional<std::string>& ownMarker,
                                           const std::set<std::int32_t>& excluding) const override {
    return system_.unrecordedSessions(ownMarker, excluding);
  }

 private:
  // Blocks the calling thread while its kind of call is held. An empty held_ equals neither kind,
  // so with nothing held the first check returns at once. The wait gives up the mutex, which is
  // what lets isHeld() and release() get in meanwhile.
  void pass(Call call) const {
    std::unique_lock lock(mutex_);
    if (held_ != call) return;
    waiting_ = true;
    changed_.wait(lock, [&] { return held_ != call; });
    waiting_ = false;
  }
  SystemClaudeProcesses system_;
  // The lock, the flag and the list are mutable because the control's interface declares its calls
  // const, yet holding and recording change them.
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::optional<Call> held_;
  mutable bool waiting_ = false;
  mutable std::vector<core::ClaudeStopStep> steps_;
};

// Owns everything the hub borrows by reference: executor, clock, clients, schedule and session
// hub. These must outlive outside_, which is why TearDown drops the hubs by hand before the
// members go.
class ExternalHubTest : public ::testing::Test {
 protected:
  // Makes the whole folder layout before any hub exists. The stub agent needs its execute
  // permission because the session hub launches it as a program.
  void SetUp() override {
    fs::create_directories(projects());
    fs::create_directories(sessions());
    fs::create_directories(workspace_);
    fs::create_directories(data());
    fs::create_directories(bin());
    fs::create_directories(claude_.parent_path());
    std::ofstream(claude_) << kIdleClaude;
    fs::permissions(claude_, fs::perms::owner_all);
    marks_.setPublisher(std::make_shared<NullPublisher>());
    executor_.useBlockingPool(pool_);
  }

  // Stops the hubs while a helper thread keeps the manual clock moving, because the session hub's
  // stop is a task and no test code advances time any more. The helper is joined before the state
  // is released.
  void TearDown() override {
    std::atomic<bool> stopped{false};
    std::thread ticking([&] {
      while (!stopped) {
        clock_.advance(std::chrono::milliseconds(100));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    // Either hub may be null here: a test can skip before start(), and start() can return early at
    // its own assertion. The external hub stops first because it works through the session hub.
    if (outside_) base::blocking(executor_, [&] { outside_->stop(); });
    if (hub_) base::blocking(executor_, hub_->stop());
    stopped = true;
    ticking.join();
    // The hubs are released on the executor they are bound to, after the clients are closed.
    // outside_ goes before hub_, since it holds a plain reference to it.
    base::blocking(executor_, [&] {
      for (const auto& [id, client] : clients_.all())
        if (auto* state = clients_.state(id)) state->close();
      outside_.reset();
      hub_.reset();
    });
    reactor_->stop();
  }

  // The records folder lies beside the projects folder under the same home, as the scanner expects
  // to find them.
  fs::path projects() const { return home_ / ".claude" / "projects"; }
  fs::path sessions() const { return home_ / ".claude" / "sessions"; }
  fs::path data() const { return folder_.path() / "data"; }
  fs::path bin() const { return folder_.path() / "bin"; }

  // Starts both hubs. Tests pass a shorter timing to reach a limit soon, or a control of their own
  // to catch the process calls.
  void start(TakeoverTiming timing = {},
             std::shared_ptr<core::ClaudeProcessControl> control = std::make_shared<SystemClaudeProcesses>()) {
    hub_ = SessionHub::create(SessionHub::Services{
        .executor = executor_,
        .pool = pool_,
        .log = {},
        .marks = marks_,
        .terminals = terminals_,
        .reactor = *reactor_,
        .spawner = *spawner_,
        .dataDirectory = data(),
        .settingsDirectory = folder_.path() / "settings",
        .claudeProjects = projects(),
        .claudePath = claude_.string(),
        .environment = {{"HOME", home_.string()}, {"PATH", "/usr/bin:/bin"}},
        .terminalSize = {120, 40},
        .runSecret = "run-secret",
        .asks = testing::hubAsksWithPort(7780)});
    // The session hub runs and has its workspace before the external hub starts, so even the first
    // scan can match sessions to it. An empty result from addWorkspace means that it was added.
    base::blocking(executor_, hub_->start());
    ASSERT_FALSE(base::blocking(executor_, hub_->addWorkspace(workspace_.string(), std::nullopt)));
    auto scanner = std::make_shared<core::ExternalScanner>(
        core::ExternalScanner::Paths{projects().string(), sessions().string(),
                                     (folder_.path() / "settings").string()},
        std::move(control));
    // The scan interval is not set and stays at 5 s of manual time, so the loop may also scan on
    // its own while a test advances the clock.
    outside_ = ExternalHub::create(ExternalHub::Services{
        .executor = executor_,
        .clock = clock_,
        .log = platform::LogLines{[this](platform::LogLevel, const std::string& line) {
          std::lock_guard lock(logMutex_);
          log_ += line + "\n";
        }},
        .scanner = scanner,
        .dataDirectory = data(),
        .sessions = *hub_,
        .clients = clients_,
        .marks = marks_,
        .books = books_,
        .timing = timing});
    base::blocking(executor_, [&] { outside_->start(); });
  }

  std::shared_ptr<ClientConnection> connect() {
    auto socket = std::make_shared<testing::RecordingSocket>();
    // The order of connecting gives the index that socket(), frames() and sent() take: the first
    // client is 0, the second 1.
    sockets_.push_back(socket);
    auto client = ClientConnection::create(socket, ClientOrigin{}, clock_);
    base::blocking(executor_, [&] { clients_.connect(client); });
    return client;
  }
  testing::RecordingSocket& socket(std::size_t i = 0) { return *sockets_.at(i); }

  // A transcript of an outside session in `cwd`, its first prompt `prompt`.
  fs::path transcript(const base::Uuid& id, const fs::path& cwd, const std::string& prompt = "고쳐 줘") {
    // The folder name is worked out from the cwd by the same function the node uses, and the file
    // is named after the lower-case id. A transcript put elsewhere would not be where a lookup by
    // folder expects it.
    const fs::path folder = projects() / core::TranscriptLocator::projectFolderName(cwd.string());
    fs::create_directories(folder);
    const fs::path path = folder / (id.lowerText() + ".jsonl");
    // Writes one complete turn: a user line that carries the session id and the cwd, then an
    // assistant line that ended its turn. A resume gets the session's folder from that cwd.
    std::ofstream(path) << R"({"type":"user","uuid":")" << base::Uuid::random().lowerText()
                        << R"(","sessionId":")" << id.lowerText() << R"(","cwd":")"
                        << cwd.string() << R"(","message":{"role":"user","content":")" << prompt
                        << R"("}})" << "\n"
                        << R"({"type":"assistant","uuid":")" << base::Uuid::random().lowerText()
                        << R"(","message":{"role":"assistant","stop_reason":"end_turn","content":[{"type":"text","text":"ok"}]}})"
                        << "\n";
    return path;
  }
  // The agent's record of a live process, as the CLI writes it.
  void record(pid_t pid, const base::Uuid& id, const std::string& status) {
    // The start time goes into the record beside the pid, so a reader can tell this process from a
    // later one that was given the same number. The pid must belong to a running process here.
    const auto ticks = platform::ForeignProcesses().row(pid).value().startTicks;
    // Replaced whole, as the agent does: a reader never sees half a record.
    const fs::path file = sessions() / (std::to_string(pid) + ".json");
    const fs::path part = sessions() / (std::to_string(pid) + ".part");
    // The stream is a temporary and closes at the end of this statement, so the text is complete
    // on disk before the rename puts it in place. Calling record() again for the same pid replaces
    // the status, for example "busy" with "idle".
    std::ofstream(part)
        << R"({"pid":)" << pid << R"(,"sessionId":")" << id.lowerText() << R"(","cwd":")"
        << workspace_.string() << R"(","kind":"interactive","entrypoint":"cli","status":")"
        << status << R"(","procStart":")" << ticks << "\"}";
    fs::rename(part, file);
  }

  // An absent list, whether switched off or without entries, comes back as an empty vector, so
  // tests cannot tell those two apart here.
  std::vector<wire::WireExternalSession> external() {
    return base::blocking(executor_, [&] {
      return outside_->wireExternal().value_or(std::vector<wire::WireExternalSession>{});
    });
  }
  // Forces the scan because many tests have no client connected when they call it, and an unforced
  // one may then do nothing.
  void scan() { base::blocking(executor_, outside_->scan(true)); }

  // Moves the manual clock in small steps until the condition holds on the actor.
  bool advanceUntil(const std::function<bool()>& condition, int seconds = 30) {
    // The limit is in real seconds while the hub lives on manual time. Each pass adds 50 ms to the
    // clock and sleeps 2 ms, so 30 real seconds allow at most 15,000 passes, or 750 s of hub time.
    const auto deadline = SteadyClock::now() + std::chrono::seconds(seconds);
    while (SteadyClock::now() < deadline) {
      // The condition runs on the executor and is checked before the clock moves, so one that
      // already holds costs no hub time. It must not call base::blocking on this executor itself,
      // as it would wait for the thread it occupies.
      if (base::blocking(executor_, [&] { return condition(); })) return true;
      clock_.advance(std::chrono::milliseconds(50));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }
  std::vector<std::string> frames(std::size_t i = 0) { return socket(i).frames(); }
  // Searches every frame the socket has kept, not just new ones, so a text that was sent earlier
  // in the test still counts.
  bool sent(const std::string& part, std::size_t i = 0) {
    for (const auto& frame : frames(i))
      if (frame.find(part) != std::string::npos) return true;
    return false;
  }

  std::unique_ptr<http::IoReactor> reactor_ = http::IoReactor::create().releaseValue();
  test_support::TempFolder folder_{"varnel-outside"};
  fs::path home_ = folder_.path() / "home";
  // Resolved to its real path because a process reports its working folder without links, and the
  // two must compare equal. canonical() needs an existing path, so folder_ has to be built before
  // this member.
  fs::path workspace_ = fs::canonical(folder_.path()) / "ws";
  fs::path claude_ = folder_.path() / "node-bin" / "claude";
  // Declared before the executor and the pool, which both take it by reference.
  base::ManualClock clock_;
  base::SerialExecutor executor_{"outside-test", clock_};
  std::unique_ptr<platform::ProcessSpawner> spawner_ =
      platform::ProcessSpawner::create().releaseValue();
  PublishSchedule marks_{executor_};
  TerminalRegistry terminals_;
  ClientHub clients_;
  base::BlockingPool pool_{clock_};
  std::shared_ptr<SessionHub> hub_;
  std::shared_ptr<ExternalHub> outside_;
  std::vector<std::shared_ptr<testing::RecordingSocket>> sockets_;
  // Empty means that no look-back is set, for which the hub uses 24 hours. 0 switches the list
  // off.
  std::optional<std::int64_t> lookBack_;
  std::vector<std::pair<std::string, std::string>> moved_;
  // The books as the hub sees them: the look-back set here, the mute moves recorded.
  class Books final : public ExternalBooks {
   public:
    explicit Books(ExternalHubTest& test) : test_(test) {}
    std::optional<std::int64_t> externalLookBackHours() const override { return test_.lookBack_; }
    void moveOwnerMute(const std::string& from, const std::string& to) override { test_.moved_.emplace_back(from, to); }

   private:
    ExternalHubTest& test_;
  };
  // The fixture keeps the books alive, since the hub holds them only weakly.
  std::shared_ptr<Books> books_ = std::make_shared<Books>(*this);
  std::mutex logMutex_;
  std::string log_;
};

TEST_F(ExternalHubTest, HidingKeepsNormalisedKeysAndADamagedFileIsSetAside) {
  std::ofstream(data() / "session-visibility.json") << "{\"hidden\": [";  // cut short
  start();
  // After a damaged file the hub starts with no hidden keys, and an empty set is reported as
  // absent, not as an empty list.
  EXPECT_EQ(base::blocking(executor_, [&] { return outside_->hidden(); }), std::nullopt);
  bool aside = false;
  for (const auto& entry : fs::directory_iterator(data()))
    aside |= entry.path().filename().string().starts_with("session-visibility.json.broken-");
  EXPECT_TRUE(aside) << "the damaged file must be kept for the owner";
  EXPECT_NE(log_.find("session-visibility.json"), std::string::npos);

  auto client = connect();
  base::blocking(executor_, [&] { outside_->setHidden("nope", true, *client); });
  ASSERT_TRUE(socket().waitFor(1));
  EXPECT_TRUE(sent("세션 키가 이상해요: nope"));
  // The spaces around the key and its lower-case id are deliberate: the hub must store it trimmed
  // and in upper case, or the same session could be hidden under two spellings.
  const std::string key = " ext:1f0c2e3a-4b5c-4d6e-8f70-8192a3b4c5d6 ";
  base::blocking(executor_, [&] { outside_->setHidden(key, true, *client); });
  const auto hidden = base::blocking(executor_, [&] { return outside_->hidden(); });
  ASSERT_TRUE(hidden);
  EXPECT_EQ(*hidden, std::vector<std::string>{"ext:1F0C2E3A-4B5C-4D6E-8F70-8192A3B4C5D6"});
  // The file holds the same normalised key as the state, so a restart would read back what clients
  // see now.
  EXPECT_EQ(core::SessionVisibility::decode(fileText(data() / "session-visibility.json"))->hidden,
            *hidden);
  // Unhiding gets the raw spelling again, so it works only if the key is normalised before the
  // lookup too.
  base::blocking(executor_, [&] { outside_->setHidden(key, false, *client); });
  EXPECT_EQ(base::blocking(executor_, [&] { return outside_->hidden(); }), std::nullopt);
}

// A marks file that is there but cannot be read (tests run as root, who reads any mode:
// a link that loops, a folder in the file's place) is left as it is: hiding and naming
// are refused with the reason, and nothing is written over it.
TEST_F(ExternalHubTest, AMarksFileThatCannotBeReadIsNeverWrittenOver) {
  const fs::path names = data() / "session-names.json";
  const fs::path visibility = data() / "session-visibility.json";
  // The link's relative target is its own name, so opening it loops and fails for root as well.
  fs::create_symlink("session-names.json", names);
  // A folder cannot be read as a file. The one inside it shows at the end that the folder was left
  // in place and not replaced.
  fs::create_directories(visibility / "inside");
  start();
  for (const char* file : {"session-names.json", "session-visibility.json"})
    EXPECT_NE(log_.find(std::string(file) + "을 읽지 못해 그대로 두고"), std::string::npos) << log_;
  // The session is listed before it is renamed, so the refusal must come from the unread file and
  // not from an unknown id.
  const base::Uuid id = base::Uuid::random();
  transcript(id, workspace_);
  scan();
  auto client = connect();
  base::blocking(executor_, [&] { outside_->rename(id, "새 이름", *client); });
  ASSERT_TRUE(socket().waitFor(1));
  EXPECT_TRUE(sent(ExternalHub::kNameNotSaved + ExternalHub::kUnreadFile));
  base::blocking(executor_, [&] { outside_->setHidden("ext:" + id.text(), true, *client); });
  // waitFor counts all frames since the connection, so the second refusal is frame 2.
  ASSERT_TRUE(socket().waitFor(2));
  EXPECT_TRUE(sent(ExternalHub::kHiddenNotSaved + ExternalHub::kUnreadFile));
  EXPECT_EQ(base::blocking(executor_, [&] { return outside_->hidden(); }), std::nullopt);
  EXPECT_TRUE(fs::is_symlink(names));
  EXPECT_EQ(fs::read_symlink(names), fs::path("session-names.json"));
  EXPECT_TRUE(fs::is_directory(visibility / "inside"));
}

// Runs as the unprivileged user (see AMarksFileTheUserMayNotReadIsNeverWrittenOver): marks
// files of the node's own that it may not read keep their marks on disk.
TEST_F(ExternalHubTest, MarksFilesWithoutReadPermissionKeepTheirMarks) {
  // Root may read a file whatever its mode, so the case means something only when run as another
  // user.
  if (!test_support::isUnprivilegedRerun()) GTEST_SKIP() << "runs only as the unprivileged user";
  ASSERT_NE(::geteuid(), 0u);
  const base::Uuid named = base::Uuid::random();
  const fs::path names = data() / "session-names.json";
  const fs::path visibility = data() / "session-visibility.json";
  const std::string namesText = R"({"external": {")" + named.lowerText() + R"(": "옛 이름"}})";
  const std::string visibilityText = R"({"hidden": ["ext:)" + named.text() + R"("]})";
  std::ofstream(names) << namesText;
  std::ofstream(visibility) << visibilityText;
  // The user still owns the files but has no read permission. The folder stays writable, so a hub
  // that wrote a new file over them could succeed, and the texts compared at the end would show
  // it.
  fs::permissions(names, fs::perms::none);
  fs::permissions(visibility, fs::perms::none);
  start();
  const base::Uuid id = base::Uuid::random();
  transcript(id, workspace_);
  scan();
  auto client = connect();
  base::blocking(executor_, [&] { outside_->rename(id, "새 이름", *client); });
  ASSERT_TRUE(socket().waitFor(1));
  EXPECT_TRUE(sent(ExternalHub::kNameNotSaved + ExternalHub::kUnreadFile));
  base::blocking(executor_, [&] { outside_->setHidden("ext:" + id.text(), true, *client); });
  ASSERT_TRUE(socket().waitFor(2));
  EXPECT_TRUE(sent(ExternalHub::kHiddenNotSaved + ExternalHub::kUnreadFile));
  // Read permission is given back first because the test reads the files as the same user.
  fs::permissions(names, fs::perms::owner_read);
  fs::permissions(visibility, fs::perms::owner_read);
  EXPECT_EQ(fileText(names), namesText);
  EXPECT_EQ(fileText(visibility), visibilityText);
}

// Runs the test above once more as an unprivileged user and expects it to pass there. The check at
// the top keeps that rerun from starting another.
TEST(ExternalHubMarks, AMarksFileTheUserMayNotReadIsNeverWrittenOver) {
  if (test_support::isUnprivilegedRerun()) GTEST_SKIP() << "the rerun itself";
  test_support::TempFolder scratch("varnel-kit-rerun");
  test_support::expectPassesUnprivileged(
      "ExternalHubTest.MarksFilesWithoutReadPermissionKeepTheirMarks", scratch.path());
}

// A name typed in a node session's terminal (/rename) reaches its status line: it replaces
// the title the user gave from a client once the transcript's latest custom title says the
// same. The first status line seen, and a name the transcript does not hold, change nothing.
TEST_F(ExternalHubTest, ANameTypedInTheSessionBecomesItsTitleOnceTheTranscriptHasIt) {
  start();
  // The workspace added by start() already holds a session, and this one is used as the node's
  // own.
  const base::Uuid id = base::blocking(executor_, [&] {
    return hub_->list().workspaces.at(0).sessions.at(0).id;
  });
  const base::Uuid agent = base::blocking(executor_, [&] {
    return hub_->list().session(id)->claudeSessionID;
  });
  // The agent's start clears its status: the status lines below come after it.
  ASSERT_TRUE(advanceUntil([&] {
    SessionHost* host = hub_->host(id);
    return host && host->core().launchedAt().has_value();
  }));
  // The transcript is named after the agent's session id, not the node's, and ends with the custom
  // title "nightly" before any status line arrives. So "nightly" can be confirmed from it and
  // "draft" cannot.
  const fs::path path = transcript(agent, workspace_);
  std::ofstream(path, std::ios::app) << R"({"type":"custom-title","customTitle":"nightly","sessionId":")"
                                     << agent.lowerText() << "\"}\n";
  auto title = [&] {
    return base::blocking(executor_, [&] {
      const auto entry = hub_->list().session(id);
      return std::pair{entry->title, entry->customTitle};
    });
  };
  // Follows the order of a real report: the host takes the parsed status and the transcript path
  // first, then the hub is told to compare the name with the last one it saw.
  auto statusLine = [&](const std::string& name) {
    base::blocking(executor_, [&] {
      SessionHost* host = hub_->host(id);
      ASSERT_NE(host, nullptr);
      const auto report = base::WireJSON::parse(R"({"session_name":")" + name +
                                                R"(","transcript_path":")" + path.string() + "\"}");
      ASSERT_TRUE(report.isOk());
      host->apply(core::StatusLineInfo::parse(report.value()));
      host->follow(path.string());
      outside_->sawStatusLine(id);
    });
  };
  // Gives the session a title of the user's, which the hub requires before a typed name may
  // replace it.
  base::blocking(executor_, [&] { hub_->renameSession(id, "밤 빌드"); });
  ASSERT_EQ(title(), (std::pair<std::optional<std::string>, bool>{"밤 빌드", true}));
  // The transcript already says "nightly", yet this line only sets the name to compare with, so
  // the title stays.
  statusLine("nightly");
  EXPECT_EQ(title().first, "밤 빌드") << "a first status line";
  // "draft" differs from the name last seen but is not in the transcript. Going back to "nightly"
  // is then a change the transcript confirms, and it is adopted.
  statusLine("draft");
  statusLine("nightly");
  // The transcript is read off the executor, so the new title arrives later and has to be waited
  // for.
  EXPECT_TRUE(advanceUntil([&] { return hub_->list().session(id)->title == "nightly"; }));
  EXPECT_TRUE(title().second);
}

TEST_F(ExternalHubTest, ScansListOutsideSessionsWithNamesAndTheirWorkspace) {
  start();
  const base::Uuid id = base::Uuid::random();
  transcript(id, workspace_);
  const base::Uuid elsewhere = base::Uuid::random();
  const fs::path other = folder_.path() / "Other";
  fs::create_directories(other);
  transcript(elsewhere, other);
  scan();
  auto listed = external();
  ASSERT_EQ(listed.size(), 2u);
  const auto mine = std::find_if(listed.begin(), listed.end(), [&](auto& s) { return s.id == id; });
  ASSERT_NE(mine, listed.end());
  // With no name given, the title comes from the first prompt. No process record exists either, so
  // the session is not running and has no busy value.
  EXPECT_EQ(mine->title, "고쳐 줘");
  EXPECT_FALSE(mine->running);
  EXPECT_EQ(mine->busy, std::nullopt);
  const auto workspaceID = base::blocking(executor_, [&] { return hub_->list().workspaces[0].id; });
  EXPECT_EQ(mine->workspaceID, workspaceID);

  auto client = connect();
  // The spaces around the name are trimmed before it is kept. The list shows the new title without
  // another scan.
  base::blocking(executor_, [&] { outside_->rename(id, "  빌드 고치기 ", *client); });
  listed = external();
  for (const auto& s : listed) {
    if (s.id != id) continue;
    EXPECT_EQ(s.title, "빌드 고치기");
    EXPECT_EQ(s.customTitle, true);
  }
  EXPECT_EQ(core::SessionNames::decode(fileText(data() / "session-names.json"))->name(id),
            "빌드 고치기");
  // An id that is not on the list is refused with a message to the client that asked.
  base::blocking(executor_, [&] { outside_->rename(base::Uuid::random(), "x", *client); });
  ASSERT_TRUE(socket().waitFor(1));
  EXPECT_TRUE(sent("그 세션을 찾지 못했어요"));

  // The look-back switched off empties the list.
  lookBack_ = 0;
  scan();
  EXPECT_TRUE(external().empty());
}

TEST_F(ExternalHubTest, AViewGetsTheWholeChatFirstThenOnlyWhatChanged) {
  start();
  const base::Uuid id = base::Uuid::random();
  const fs::path path = transcript(id, workspace_);
  scan();
  auto client = connect();
  base::blocking(executor_, [&] { outside_->open(id, client); });
  // Decodes all frames each time it is called and keeps the chat deltas of this session, in the
  // order they came.
  const auto chats = [&] {
    std::vector<wire::ChatDelta> out;
    for (const auto& frame : frames()) {
      auto decoded = wire::ServerMessage::decode(frame);
      if (decoded.isError()) continue;
      if (const auto* chat = decoded.value().as<wire::ServerMessage::Chat>())
        if (chat->session == id) out.push_back(chat->delta);
    }
    return out;
  };
  ASSERT_TRUE(advanceUntil([&] { return !chats().empty(); }));
  const wire::ChatDelta first = chats().front();
  // Starting at 0 with as many segments as the total is what makes this the whole chat.
  EXPECT_EQ(first.from, 0);
  EXPECT_GT(first.total, 0);
  EXPECT_EQ(static_cast<std::int64_t>(first.segments.size()), first.total);
  // One more turn: a delta from the first changed segment, not the whole chat again.
  std::ofstream(path, std::ios::app)
      << R"({"type":"user","uuid":")" << base::Uuid::random().lowerText()
      << R"(","message":{"role":"user","content":"하나 더"}})" << "\n"
      << R"({"type":"assistant","uuid":")" << base::Uuid::random().lowerText()
      << R"(","message":{"role":"assistant","stop_reason":"end_turn","content":[{"type":"text","text":"또 했어요"}]}})"
      << "\n";
  ASSERT_TRUE(advanceUntil([&] { return chats().size() >= 2; }));
  const wire::ChatDelta next = chats()[1];
  // A start above 0 means the segments before it were not sent again, while the larger total shows
  // that the new turn was counted.
  EXPECT_GT(next.from, 0);
  EXPECT_GT(next.total, first.total);
  // Closed: nothing more arrives, however the transcript grows.
  base::blocking(executor_, [&] { outside_->open(std::nullopt, client); });
  std::ofstream(path, std::ios::app)
      << R"({"type":"user","message":{"role":"user","content":"또"}})" << "\n";
  for (int i = 0; i < 20; ++i) clock_.advance(std::chrono::milliseconds(100)),
                               std::this_thread::sleep_for(std::chrono::milliseconds(2));
  // 20 steps of 100 ms gave the watcher 2 s of hub time, and the count is still the two deltas
  // from before the close.
  EXPECT_EQ(chats().size(), 2u);
}

TEST_F(ExternalHubTest, AViewOfASessionWithoutTranscriptSaysSoOnce) {
  start();
  auto client = connect();
  base::blocking(executor_, [&] { outside_->open(base::Uuid::random(), client); });
  ASSERT_TRUE(advanceUntil([&] { return frames().size() == 1; }));
  for (int i = 0; i < 20; ++i) clock_.advance(std::chrono::milliseconds(100)),
                               std::this_thread::sleep_for(std::chrono::milliseconds(2));
  // A session without a transcript gets a single empty chat, with a total of 0, and the passes
  // after it add nothing.
  EXPECT_EQ(frames().size(), 1u);
  EXPECT_NE(frames()[0].find(R"("total":0)"), std::string::npos) << frames()[0];
}

TEST_F(ExternalHubTest, AFailedResumeKeepsTheMarksAndAGoodOneMovesThem) {
  start();
  auto client = connect();
  const base::Uuid gone = base::Uuid::random();
  // The folder exists while the transcript is written and scanned and is removed before the
  // resume, so the resume fails on the folder and not on the transcript.
  const fs::path deleted = folder_.path() / "deleted";
  fs::create_directories(deleted);
  transcript(gone, deleted);
  scan();
  base::blocking(executor_, [&] {
    outside_->rename(gone, "이름", *client);
    outside_->setHidden(wire::SessionKey::external(gone), true, *client);
  });
  fs::remove_all(deleted);
  const auto failed = base::blocking(executor_, outside_->resume(gone));
  EXPECT_EQ(failed.outcome, ExternalHub::ResumeOutcome::Failed);
  EXPECT_EQ(failed.text, ExternalHub::kNoFolder + deleted.string());
  // The failed resume left the hidden key, the mute and the saved name as they were, so the
  // session keeps them for a later attempt.
  EXPECT_EQ(base::blocking(executor_, [&] { return outside_->hidden(); })->size(), 1u);
  EXPECT_TRUE(moved_.empty());
  EXPECT_NE(fileText(data() / "session-names.json").find("이름"), std::string::npos);

  const base::Uuid id = base::Uuid::random();
  transcript(id, workspace_);
  scan();
  base::blocking(executor_, [&] {
    outside_->rename(id, "가져올 세션", *client);
    outside_->setHidden(wire::SessionKey::external(id), true, *client);
  });
  const auto opened = base::blocking(executor_, outside_->resume(id));
  ASSERT_EQ(opened.outcome, ExternalHub::ResumeOutcome::Opened);
  const auto entry = base::blocking(executor_, [&] { return hub_->list().session(opened.session); });
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->claudeSessionID, id);
  // The name given outside becomes the title of the node session.
  EXPECT_EQ(entry->title, "가져올 세션");
  EXPECT_EQ(opened.workspace, base::blocking(executor_, [&] { return hub_->list().workspaces[0].id; }));
  // Exactly one move is recorded, from the outside key to the key of the new session, so the
  // earlier failure added none.
  EXPECT_EQ(moved_, (std::vector<std::pair<std::string, std::string>>{
                        {wire::SessionKey::external(id), wire::SessionKey::session(opened.session)}}));
  const auto hidden = base::blocking(executor_, [&] { return outside_->hidden(); });
  ASSERT_TRUE(hidden);
  // The resumed session's hidden key is gone and the other session's key stays.
  EXPECT_EQ(*hidden, std::vector<std::string>{wire::SessionKey::external(gone)});
  // Resumed twice: the same session, nothing added.
  const auto again = base::blocking(executor_, outside_->resume(id));
  EXPECT_EQ(again.session, opened.session);
  // Once the node hosts the session its id is known, so a new scan leaves it out of the outside
  // list.
  scan();
  for (const auto& s : external()) EXPECT_NE(s.id, id);
}

TEST_F(ExternalHubTest, TakeoverEndsTheRunningAgentAndResumesItsSession) {
  start();
  const base::Uuid id = base::Uuid::random();
  transcript(id, workspace_);
  OutsideAgent agent(bin(), workspace_, false);
  ASSERT_TRUE(agent.ready());
  const pid_t pid = agent.pid();
  // The agent is recorded as busy on purpose: a takeover that does not wait for idle goes straight
  // to stopping.
  record(pid, id, "busy");
  scan();
  auto client = connect();
  base::blocking(executor_, [&] { outside_->takeover(id, false, *client); });
  EXPECT_EQ(base::blocking(executor_, [&] { return outside_->takeoverStep(id); }), Takeover::Stopping);
  ASSERT_TRUE(advanceUntil([&] { return sent("externalResumed"); })) << log_;
  // The agent is this test's child and stays unreaped until this call, so the hub must have
  // counted it as ended, and resumed its session, before it was reaped.
  EXPECT_TRUE(agent.ended());
  EXPECT_NE(log_.find("claude(PID " + std::to_string(pid) + ")를 끝내요"), std::string::npos);
  EXPECT_EQ(base::blocking(executor_, [&] { return outside_->takeoverStep(id); }), std::nullopt);
  EXPECT_TRUE(base::blocking(executor_, [&] { return hub_->hostForAgentSession(id) != nullptr; }));
}

TEST_F(ExternalHubTest, AStubbornAgentIsKilledAfterTheInterruptAndTerminateWaits) {
  start();
  const base::Uuid id = base::Uuid::random();
  transcript(id, workspace_);
  OutsideAgent agent(bin(), workspace_, true);
  ASSERT_TRUE(agent.ready());
  const pid_t pid = agent.pid();
  record(pid, id, "idle");
  auto client = connect();
  // With the default timing the interrupt is given 8 s and the terminate 5 s, so at least 13 s of
  // hub time must pass before the kill.
  const auto before = clock_.steadyNow();
  base::blocking(executor_, [&] { outside_->takeover(id, false, *client); });
  // Once stopping, a cancel is refused and the job goes on.
  base::blocking(executor_, [&] { outside_->cancelTakeover(id, *client); });
  // The job is already at its stopping step when takeover() returns, so the cancel that follows
  // gets the refusal at once.
  EXPECT_TRUE(sent(ExternalHub::kAlreadyStopping));
  ASSERT_TRUE(advanceUntil([&] { return sent("externalResumed"); }, 60)) << log_;
  // Interrupt and terminate were each waited out on the clock before the kill.
  EXPECT_GE(clock_.steadyNow() - before, std::chrono::seconds(13));
  EXPECT_TRUE(agent.ended());
}

TEST_F(ExternalHubTest, WhenIdleWaitsForThreeIdlePassesAndACancelEndsTheWait) {
  start();
  const base::Uuid id = base::Uuid::random();
  transcript(id, workspace_);
  OutsideAgent agent(bin(), workspace_, false);
  ASSERT_TRUE(agent.ready());
  record(agent.pid(), id, "busy");
  auto first = connect();
  auto second = connect();
  base::blocking(executor_, [&] { outside_->takeover(id, true, *first); });
  // Busy for a while: still waiting, nothing sent to the agent.
  for (int i = 0; i < 40; ++i) clock_.advance(std::chrono::milliseconds(100)),
                               std::this_thread::sleep_for(std::chrono::milliseconds(2));
  // The loop covered 4 s, about eight polls at 500 ms. Three idle looks would have ended the wait
  // well before that, so the busy status is what holds it.
  EXPECT_EQ(base::blocking(executor_, [&] { return outside_->takeoverStep(id); }), Takeover::Waiting);
  EXPECT_TRUE(test_support::processRuns(agent.pid()));
  // A cancel while waiting ends the job without an answer.
  base::blocking(executor_, [&] { outside_->cancelTakeover(id, *second); });
  // The second client never asked for this takeover, yet its cancel ends the job.
  EXPECT_EQ(base::blocking(executor_, [&] { return outside_->takeoverStep(id); }), std::nullopt);

  // The cancelled job left nothing behind, so the same session can be taken over again as a new
  // job.
  base::blocking(executor_, [&] { outside_->takeover(id, true, *first); });
  base::blocking(executor_, [&] { outside_->takeover(id, true, *second); });  // joins
  record(agent.pid(), id, "idle");
  // The second request joined the first job, and each of the two clients gets its own answer when
  // it ends.
  ASSERT_TRUE(advanceUntil([&] { return sent("externalResumed", 0) && sent("externalResumed", 1); }))
      << log_;
  EXPECT_TRUE(agent.ended());
}

TEST_F(ExternalHubTest, TheIdleWaitGivesUpAtItsLimit) {
  TakeoverTiming timing;
  // Cut from 12 hours to 10 s so that advanceUntil reaches the limit. The agent stays busy all the
  // while.
  timing.idleLimit = std::chrono::seconds(10);
  start(timing);
  const base::Uuid id = base::Uuid::random();
  transcript(id, workspace_);
  OutsideAgent agent(bin(), workspace_, false);
  ASSERT_TRUE(agent.ready());
  record(agent.pid(), id, "busy");
  auto client = connect();
  base::blocking(executor_, [&] { outside_->takeover(id, true, *client); });
  ASSERT_TRUE(advanceUntil([&] { return sent(ExternalHub::kIdleTooLong); })) << log_;
  // Giving up leaves the agent alone: it still runs, and only the client and the log hear of it.
  EXPECT_TRUE(test_support::processRuns(agent.pid()));
  EXPECT_NE(log_.find("다른 곳 세션을 이어받지 못했어요: " + ExternalHub::kIdleTooLong), std::string::npos);
}

// A cancel or the node's stop that comes while the takeover looks at the agent off the
// actor ends the job there: once the look returns, nothing is sent to the agent.
struct LateCancel {
  // One case: whether the takeover waits for idle, which process call is held, and whether the
  // node's stop or a client's cancel arrives while it is held.
  const char* name;
  bool whenIdle;
  HeldControl::Call held;
  bool stopNode;
};
// GoogleTest finds this by its name and prints the case by it when a test fails.
void PrintTo(const LateCancel& c, std::ostream* out) { *out << c.name; }

class ExternalHubLateCancelTest : public ExternalHubTest, public ::testing::WithParamInterface<LateCancel> {};

TEST_P(ExternalHubLateCancelTest, NothingIsSentToTheAgentOnceTheLookReturns) {
  const LateCancel& c = GetParam();
  auto control = std::make_shared<HeldControl>();
  TakeoverTiming timing;
  // A single idle look is enough to go on to stopping, so if the cancel were missed the first
  // signal would follow this very look.
  timing.idleChecks = 1;
  start(timing, control);
  const base::Uuid id = base::Uuid::random();
  transcript(id, workspace_);
  OutsideAgent agent(bin(), workspace_, false);
  ASSERT_TRUE(agent.ready());
  record(agent.pid(), id, "idle");
  auto client = connect();
  // Counts the tasks alive before the takeover, the scan loop's among them. If it is 5, a cancel
  // must bring the count back to 5 and a stop to 4, since the loop ends too.
  const std::size_t before = executor_.spawnedCount();
  control->hold(c.held);
  base::blocking(executor_, [&] { outside_->takeover(id, c.whenIdle, *client); });
  ASSERT_TRUE(advanceUntil([&] { return control->isHeld(); })) << log_;
  base::blocking(executor_, [&] {
    if (c.stopNode) outside_->stop();
    else outside_->cancelTakeover(id, *client);
  });
  // Released only after the cancel or stop has run on the executor, so the look returns to a job
  // that is already over.
  control->release();
  // The takeover's task (and after a stop the scan loop's) has ended.
  ASSERT_TRUE(advanceUntil([&] { return executor_.spawnedCount() + (c.stopNode ? 1 : 0) <= before; }))
      << log_;
  // This proves something only because the takeover's task has ended by now, so no later step can
  // follow.
  EXPECT_TRUE(control->steps().empty());
  EXPECT_TRUE(test_support::processRuns(agent.pid()));
  EXPECT_EQ(base::blocking(executor_, [&] { return outside_->takeoverStep(id); }), std::nullopt);
}

// An immediate takeover has no idle wait and refuses a cancel once it is stopping, so for its
// lookup only the node's stop is tried.
INSTANTIATE_TEST_SUITE_P(
    Looks, ExternalHubLateCancelTest,
    ::testing::Values(LateCancel{"CancelDuringTheIdleCheck", true, HeldControl::Call::isAlive, false},
                      LateCancel{"StopDuringTheIdleCheck", true, HeldControl::Call::isAlive, true},
                      LateCancel{"StopDuringAnImmediateTakeoversLookup", false, HeldControl::Call::facts, true}),
    [](const ::testing::TestParamInfo<LateCancel>& info) { return std::string(info.param.name); });

}  // namespace VARNEL_UNITY_ID
}  // namespace varnel::kit
