// The session controls over a real sessions hub whose agent is a stand-in program in a real
// terminal, on a manual clock: what a text sent around a launch becomes, where the launch's
// steps on the pool and the terminal's start decide it.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>

#include "base/async/blocking.h"
#include "base/async/spawn.h"
#include "base/files/atomic_file.h"
#include "base/testing/eventually.h"
#include "base/testing/temp_folder.h"
#include "node/core/terminal/prompt_input.h"
#include "node/core/testdata/recordings.h"
#include "node/kit/controls/session_controls.h"
#include "node/kit/session/test_hub.h"

namespace varnel::kit {
namespace VARNEL_UNITY_ID {

namespace fs = std::filesystem;

// A stand-in for the agent CLI: answers the setup commands, then notes its pid in
// $HOME/pids, draws $HOME/screen.ansi (a recorded idle screen of the real CLI) and keeps
// every key it is sent in $HOME/keys-<its pid> (no echo, no line editing).
constexpr char kAgent[] = R"sh(#!/bin/sh
case "$1" in
  auth) echo '{"loggedIn": true}'; exit 0 ;;
  --version) echo "9.9.9 (Claude Code)"; exit 0 ;;
esac
echo $$ >> "$HOME/pids"
stty -echo -icanon -isig -ixon -icrnl min 1
printf '\033[H\033[2J'
cat "$HOME/screen.ansi"
exec cat > "$HOME/keys-$$"
)sh";

// What the file holds; nothing while it is not there yet.
std::string fileText(const fs::path& path) {
  auto text = base::readWholeFile(path);
  return text.isOk() ? text.value() : std::string();
}

// Holds the pool's one worker until opened: a job handed to the pool meanwhile waits.
class PoolGate {
 public:
  explicit PoolGate(base::BlockingPool& pool) {
    pool.run([this] {
      std::unique_lock hold(lock_);
      taken_ = true;
      changed_.notify_all();
      changed_.wait(hold, [this] { return open_; });
    });
    std::unique_lock hold(lock_);
    changed_.wait(hold, [this] { return taken_; });
  }
  ~PoolGate() { open(); }
  PoolGate(const PoolGate&) = delete;
  PoolGate& operator=(const PoolGate&) = delete;
  void open() {
    std::lock_guard hold(lock_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  bool taken_ = false;
  bool open_ = false;
};

base::Task<void> stopHub(std::shared_ptr<SessionHub> hub, std::atomic<bool>& stopped) {
  co_await hub->stop();
  stopped = true;
}

class ControlsOnHubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home_);
    fs::create_directories(workspace_);
    std::ofstream(claude_) << kAgent;
    fs::permissions(claude_, fs::perms::owner_all);
    fs::copy_file(core::recordings::sharedCorpus() / "screens" / "08-interactive" / "03-input-box.ansi",
                  home_ / "screen.ansi");
    sessions_.make([&](SessionHub::Services& services) {
      services.claudeProjects = home_ / ".claude" / "projects";
      services.claudePath = claude_.string();
      services.terminalSize = {120, 40};
      services.asks = testing::hubAsksWithPort(7780);
    });
    controls_ = SessionControls::create(SessionControls::Services{
        .executor = sessions_.executor,
        .log = {},
        .marks = *sessions_.schedule,
        .sessions = std::make_shared<HubForControls>(sessions_.hub),
        .reply = [this](const base::Uuid&, wire::ServerMessage message) {
          if (const auto* error = message.as<wire::ServerMessage::Error>()) errors_.push_back(error->message);
        },
        .title = [](SessionControls::Kind, const std::string& value) { return value; }});
    base::blocking(sessions_.executor, hub().start());
    ASSERT_FALSE(base::blocking(sessions_.executor, hub().addWorkspace(workspace_.string(), std::nullopt)));
    id_ = base::blocking(sessions_.executor, [&] { return hub().hosts().begin()->first; });
  }

  void TearDown() override {
    // The stop waits for the agents on the executor's clock: the test moves it meanwhile.
    std::atomic<bool> stopped{false};
    base::blocking(sessions_.executor, [&] { base::spawn(sessions_.executor, stopHub, sessions_.hub, std::ref(stopped)); });
    EXPECT_TRUE(test_support::eventually([&] {
      clock_.advance(std::chrono::milliseconds(100));
      return stopped.load();
    }));
    sessions_.end([&] { controls_.reset(); });
  }

  SessionHub& hub() { return *sessions_.hub; }
  base::Date now() const { return clock_.wallDate(); }
  SessionHost& host() { return *hub().host(id_); }
  template <typename F>
  auto onHub(F&& work) {
    return base::blocking(sessions_.executor, std::forward<F>(work));
  }

  // Moves the clock in steps, running the controls' tick at each, until `condition` holds on
  // the executor.
  bool until(const std::function<bool()>& condition) {
    return test_support::eventually([&] {
      if (onHub([&] {
            controls_->tick(now());
            return condition();
          }))
        return true;
      clock_.advance(std::chrono::milliseconds(50));
      return false;
    });
  }

  // The pids of the agents started so far, in order.
  std::vector<std::string> agents() const {
    std::vector<std::string> out;
    std::istringstream lines(fileText(home_ / "pids"));
    for (std::string line; std::getline(lines, line);)
      if (!line.empty()) out.push_back(line);
    return out;
  }
  // The `count`th agent keeps its keys and shows its input box: past its start-up once it
  // is told so by a status line.
  bool agentUp(std::size_t count) {
    const std::vector<std::string> pids = agents();
    return pids.size() == count && fs::exists(home_ / ("keys-" + pids.back())) && host().terminal() &&
           host().terminal()->running() && core::PromptInput::text(host().terminalScreen()).has_value();
  }
  void statusLineCame() {
    onHub([&] { host().apply(core::StatusLineInfo{.modelID = "claude-sonnet-4-5"}); });
  }
  std::string keysOf(const std::string& pid) const { return fileText(home_ / ("keys-" + pid)); }

  base::ManualClock clock_;
  test_support::TempFolder folder_{"varnel-controls-hub"};
  fs::path home_ = folder_.path() / "home";
  fs::path workspace_ = folder_.path() / "ws";
  fs::path claude_ = folder_.path() / "claude";
  // One pool worker: a test that holds it holds a launch's preparation.
  testing::TestHub sessions_{clock_, folder_.path(), {{"HOME", home_.string()}, {"PATH", "/usr/bin:/bin"}},
                             base::BlockingPool::Options{.maxThreads = 1}};
  std::shared_ptr<SessionControls> controls_;
  std::vector<std::string> errors_;  // on the executor
  base::Uuid id_;
};

// A restart (an updated agent CLI's) launches the new agent while the old one still runs and
// counts as ready. A text sent before the new one is attached waits for it: typed into the old
// agent it would end with that agent, unconfirmed and dropped by the new process. A guest, who
// may not hold texts while the agent starts, is told it is not ready.
TEST_F(ControlsOnHubTest, ATextSentWhileALaunchIsUnderWayGoesToTheNewAgent) {
  ASSERT_TRUE(until([&] { return agentUp(1); })) << "the first agent never showed its screen";
  statusLineCame();
  const std::string first = agents().at(0);
  {
    PoolGate gate(sessions_.pool);
    onHub([&] { hub().startClaude(id_, SessionHub::KeptMode{}); });
    ASSERT_TRUE(until([&] { return host().launchUnderWay(); }));
    onHub([&] {
      ASSERT_TRUE(host().core().isReady(core::SessionCore::HasProcess::Yes));
      controls_->send("typed meanwhile", id_, ControlRequester{base::Uuid::random(), std::nullopt});
      controls_->send("a guest's", id_,
                      ControlRequester{base::Uuid::random(), InputSender{"guest@example.com", "Guest"}});
      // Waiting for the new agent, shown as such.
      ASSERT_EQ(host().input().held().size(), 1u);
      EXPECT_EQ(host().input().held()[0].text, "typed meanwhile");
      EXPECT_TRUE(host().input().sent().pending().empty());
      EXPECT_EQ(errors_, std::vector<std::string>{SessionControls::kNotReady});
    });
    // Meanwhile the old agent still looks ready: the tick types nothing into it.
    for (int i = 0; i < 20; ++i) {
      clock_.advance(std::chrono::milliseconds(100));
      onHub([&] { controls_->tick(now()); });
    }
    onHub([&] {
      EXPECT_EQ(host().input().held().size(), 1u);
      EXPECT_TRUE(host().input().sent().pending().empty());
    });
  }
  ASSERT_TRUE(until([&] { return agentUp(2); })) << "the new agent never showed its screen";
  statusLineCame();
  const std::string second = agents().at(1);
  ASSERT_TRUE(until([&] { return keysOf(second).find("typed meanwhile") != std::string::npos; }))
      << "the new agent was sent: " << keysOf(second);
  EXPECT_EQ(keysOf(first).find("typed meanwhile"), std::string::npos);
  EXPECT_EQ(keysOf(first).find("a guest's"), std::string::npos);
  EXPECT_EQ(keysOf(second).find("a guest's"), std::string::npos);
  onHub([&] {
    EXPECT_TRUE(host().input().held().empty());
    ASSERT_EQ(host().input().sent().pending().size(), 1u);
    EXPECT_EQ(host().input().sent().pending()[0].text, "typed meanwhile");
  });
}

}  // namespace VARNEL_UNITY_ID
}  // namespace varnel::kit
