// Test support, for test programs only: RunningChild, a real process a test starts through
// a spawner of its own (so in a process group of its own, the way the node starts
// children), with its standard output on a pipe the test reads line by line and its errors
// on the test's. On every way out of the test (also an assertion that leaves it early) the
// child's group gets SIGKILL and the child is reaped, unless the test reaped it already.
// Header-only.
//
//   process_testing::RunningChild agent({"python3", "-c", script}, folder.string());
//   ASSERT_GT(agent.pid(), 0) << agent.failure();
//   ASSERT_EQ(agent.line(), "ready");
//   EXPECT_TRUE(test_support::eventually([&] { return agent.reap(); }));
//   EXPECT_EQ(agent.kill(SIGKILL)->signal, SIGKILL);     // or ends it now: how did it end
//   EXPECT_EQ(agent.wait()->code, 0);                     // or waits until it ends of itself
//
// Thread safety: a plain value; make, use and end it on one thread.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/testing/process_state.h"
#include "platform/process/process_spawner.h"

namespace varnel::platform::process_testing {

class RunningChild {
 public:
  // `command`: the program (a path, or a bare name searched on $PATH), which is also its
  // argv[0], then its arguments. It runs in `folder` (absent: the test's own) with the
  // test's environment.
  explicit RunningChild(const std::vector<std::string>& command,
                        std::optional<std::string> folder = std::nullopt) {
    auto spawner = ProcessSpawner::create();
    if (spawner.isError()) {
      failure_ = spawner.error().text();
      return;
    }
    spawner_ = spawner.releaseValue();
    if (command.empty()) {
      failure_ = "no program";
      return;
    }
    const std::vector<std::string> arguments(command.begin() + 1, command.end());
    auto child = spawner_->launch({.program = command.front(),
                                   .arguments = arguments,
                                   .directory = std::move(folder),
                                   .output = StreamMode::Pipe,
                                   .error = StreamMode::Inherit});
    if (child.isError()) {
      failure_ = child.error().text();
      return;
    }
    child_.emplace(child.releaseValue());
    output_ = child_->takeOutput();
  }
  ~RunningChild() {
    if (!child_ || child_->hasEnded()) return;
    child_->signalGroup(SIGKILL);
    // Also when it has moved to another group.
    ::kill(child_->pid(), SIGKILL);
    (void)child_->wait();
  }
  RunningChild(const RunningChild&) = delete;
  RunningChild& operator=(const RunningChild&) = delete;

  // 0 when the start failed (failure() says why).
  pid_t pid() const { return child_ ? child_->pid() : 0; }
  const std::string& failure() const { return failure_; }
  // The next line it printed (test_support::readLineFrom); empty when the start failed.
  std::string line() { return output_.isValid() ? test_support::readLineFrom(output_.get()) : ""; }
  // Reaps it once it has ended, without waiting: true when it is reaped (or never started).
  bool reap() {
    if (!child_) return true;
    auto ended = child_->waitFor(std::chrono::milliseconds(0));
    return ended.isError() || ended.value().has_value();
  }
  // Waits until it ends of itself and reaps it: how it ended. nullopt when the start failed
  // or the wait did.
  std::optional<ExitStatus> wait() {
    if (!child_) return std::nullopt;
    auto ended = child_->wait();
    if (ended.isError()) return std::nullopt;
    return ended.value();
  }
  // Sends `signal` to its group and reaps it: how it ended, which tells a child killed
  // by the signal from one that had already ended of itself.
  std::optional<ExitStatus> kill(int signal) {
    if (child_ && !child_->hasEnded()) child_->signalGroup(signal);
    return wait();
  }

 private:
  std::unique_ptr<ProcessSpawner> spawner_;  // outlives the child's last signal
  std::optional<Child> child_;
  UniqueFd output_;
  std::string failure_;
};

}  // namespace varnel::platform::process_testing
