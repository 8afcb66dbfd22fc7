#pragma once
// TestHub: a real sessions hub of its own for the tests of an area that stands on it: its
// executor (on the clock the test gives), reactor, process spawner, publish schedule and
// terminal registry, with its files in a folder the test gives. Test support only.
//
//   test_support::TempFolder folder;
//   base::ManualClock clock;
//   testing::TestHub sessions(clock, folder.path(), {{"HOME", home}});
//   sessions.make([](SessionHub::Services& services) { services.claudePath = "..."; });
//   auto desk = HistoryDesk::create({.executor = sessions.executor, .sessions = *sessions.hub, ...});
//   ...
//   sessions.end([&] { desk.reset(); });   // what stands on the hub goes first, on its actor
//
// The hub has no agent unless a test names one (its claudePath is a file that does not
// exist), so nothing is launched. Publishes go to `publisher` when a test sets one.
//
// Thread safety: make and end it on the test's thread; the hub is affine to `executor`.

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "base/async/blocking.h"
#include "base/async/blocking_pool.h"
#include "base/async/clock.h"
#include "base/async/serial_executor.h"
#include "http/io/io_reactor.h"
#include "node/kit/session/publish_schedule.h"
#include "node/kit/session/session_hub.h"
#include "node/kit/terminal/terminal_registry.h"
#include "platform/process/process_spawner.h"

namespace varnel::kit::testing {

// The hub's asks and events answered by whatever a test sets; unset, the default answer.
class ScriptedHubAsks final : public SessionHubAsks {
 public:
  std::function<std::optional<std::string>()> claudePath;
  std::uint16_t portNumber = 0;
  std::function<std::optional<std::string>(const core::WorkspaceSession&)> prompt;
  std::function<bool(const base::Uuid&)> viewed;

  std::optional<std::string> chosenClaudePath() const override {
    return claudePath ? claudePath() : std::nullopt;
  }
  std::uint16_t port() const override { return portNumber; }
  std::optional<std::string> systemPrompt(const core::WorkspaceSession& session) const override {
    return prompt ? prompt(session) : std::nullopt;
  }
  bool isViewed(const base::Uuid& id) const override { return viewed && viewed(id); }
};

class ScriptedHubEvents final : public SessionHubEvents {
 public:
  std::function<bool(const base::Uuid&, SessionHost&, int)> exited;
  std::function<void(const base::Uuid&)> ended;
  std::function<void(SetupAccount)> checked;

  bool agentExited(const base::Uuid& id, SessionHost& host, int code) override {
    return exited && exited(id, host, code);
  }
  void agentEnded(const base::Uuid& id) override {
    if (ended) ended(id);
  }
  void setupChecked(SetupAccount account) override {
    if (checked) checked(account);
  }
};

// The asks of a hub whose agent reaches the node at `port`.
inline std::shared_ptr<SessionHubAsks> hubAsksWithPort(std::uint16_t port) {
  auto asks = std::make_shared<ScriptedHubAsks>();
  asks->portNumber = port;
  return asks;
}

class TestHub {
 public:
  // `poolOptions` bound the pool: with one thread a test that holds it holds what the hub
  // hands the pool meanwhile (a launch's preparation).
  TestHub(base::Clock& clock, std::filesystem::path folder,
          std::map<std::string, std::string> environment = {},
          base::BlockingPool::Options poolOptions = {})
      : folder_(std::move(folder)),
        environment_(std::move(environment)),
        executor("hub-test", clock),
        pool(poolClock, poolOptions) {
    executor.useBlockingPool(pool);
  }
  ~TestHub() { end(); }
  TestHub(const TestHub&) = delete;
  TestHub& operator=(const TestHub&) = delete;

  // The hub, its Services changed by `adjust` first.
  void make(const std::function<void(SessionHub::Services&)>& adjust = {}) {
    SessionHub::Services services{
        .executor = executor,
        .pool = pool,
        .log = platform::LogLines{},
        .marks = *schedule,
        .terminals = terminals,
        .reactor = *reactor,
        .spawner = *spawner,
        .dataDirectory = folder_ / "data",
        .settingsDirectory = folder_ / "settings",
        .claudeProjects = folder_ / "projects",
        .claudePath = (folder_ / "no-claude").string(),
        .environment = environment_,
        .runSecret = "run-secret"};
    if (adjust) adjust(services);
    hub = SessionHub::create(std::move(services));
  }

  // Stops the hub, then drops on its actor what stands on it (`above`), the hub and the
  // schedule, and stops the reactor (what the dropped terminals handed it runs now). Once.
  void end(const std::function<void()>& above = {}) {
    if (ended_) return;
    ended_ = true;
    if (hub) base::blocking(executor, hub->stop());
    base::blocking(executor, [&] {
      if (above) above();
      hub.reset();
      schedule.reset();
    });
    reactor->stop();
  }

  const std::map<std::string, std::string>& environment() const { return environment_; }
  // The folder given; the hub's data folder is its "data".
  const std::filesystem::path& folder() const { return folder_; }

 private:
  std::filesystem::path folder_;
  std::map<std::string, std::string> environment_;
  bool ended_ = false;

 public:
  // Declared first, stopped after the hub: dropped terminals hand their teardown to it.
  std::unique_ptr<http::IoReactor> reactor = http::IoReactor::create().releaseValue();
  // The pool's idle workers wait on a clock of their own, never on a manual one.
  base::SystemClock poolClock;
  base::SerialExecutor executor;
  std::shared_ptr<platform::ProcessSpawner> spawner = platform::ProcessSpawner::create().releaseValue();
  // Affine to the executor: dropped there by `end`.
  std::unique_ptr<PublishSchedule> schedule = std::make_unique<PublishSchedule>(executor);
  TerminalRegistry terminals;
  base::BlockingPool pool;
  std::shared_ptr<SessionHub> hub;
};

}  // namespace varnel::kit::testing
