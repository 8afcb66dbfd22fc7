#include "platform/process/child_launch.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "platform/process/claude_command.h"

#include "base/async/blocking.h"
#include "base/testing/eventually.h"
#include "base/testing/process_state.h"
#include "base/async/serial_executor.h"

namespace varnel::platform {
namespace VARNEL_UNITY_ID {

using namespace std::chrono_literals;

std::unique_ptr<ProcessSpawner> makeSpawner() { return MUST(ProcessSpawner::create()); }

using test_support::processRuns;

class ChildLaunchTest : public ::testing::Test {
 protected:
  std::unique_ptr<ProcessSpawner> spawner = makeSpawner();

  // Whether the script first reports one line once it is ready (its trap set, its children
  // started); the timeout then counts from that report, since a timeout that struck before
  // the shell had run its first command would test nothing.
  enum class Readiness { NotReported, FirstLine };
  struct Run {
    std::string ready;  // the first line, when the script reports it
    Collected collected;
  };

  Run runReporting(const std::string& script, FinishOptions options, Readiness readiness) {
    auto child = MUST(spawner->launch({.program = "/bin/sh",
                                       .arguments = {"-c", script},
                                       .input = StreamMode::Pipe,
                                       .output = StreamMode::Pipe}));
    options.reading = child.takeOutput();
    options.writing = child.takeInput();
    Run run;
    if (readiness == Readiness::FirstLine) run.ready = test_support::readLineFrom(options.reading.get());
    run.collected = MUST(ChildLaunch::finish(child, std::move(options)));
    return run;
  }
  Collected run(const std::string& script, FinishOptions options = {}) {
    return runReporting(script, std::move(options), Readiness::NotReported).collected;
  }
  Run runOnceReady(const std::string& script, FinishOptions options) {
    return runReporting(script, std::move(options), Readiness::FirstLine);
  }
};

TEST_F(ChildLaunchTest, CollectsOutputAndExitCode) {
  Collected c = run("printf ab; exit 3");
  EXPECT_EQ(c.status(), 3);
  EXPECT_EQ(c.output, "ab");
  EXPECT_FALSE(c.timedOut);
}

TEST_F(ChildLaunchTest, LargeInputAndOutputDoNotDeadlock) {
  std::string input(1 << 20, 'x');
  Collected c = run("cat", {.input = input});
  EXPECT_EQ(c.output.size(), input.size());
  EXPECT_EQ(c.status(), 0);
}

TEST_F(ChildLaunchTest, AChildThatStopsReadingItsInputStillEnds) {
  Collected c = run("head -c 3", {.input = std::string(1 << 20, 'y')});
  EXPECT_EQ(c.output, "yyy");
}

TEST_F(ChildLaunchTest, TimeoutEndsTheWholeGroupOfThree) {
  // A shell with two children of its own, all ignoring nothing; the timeout takes all three.
  Run r = runOnceReady("sleep 1000 & sleep 1000 & echo $!; wait", {.timeout = 300ms, .grace = 200ms});
  EXPECT_TRUE(r.collected.timedOut);
  EXPECT_EQ(r.collected.exit.signal, SIGTERM);
  ASSERT_FALSE(r.ready.empty());
  const pid_t second = std::stoi(r.ready);
  // Killed with the group (they are our grandchildren, reaped by init).
  EXPECT_TRUE(test_support::eventually([&] { return test_support::processReaped(second); }));
}

TEST_F(ChildLaunchTest, TimeoutOnAChildThatIgnoresSigtermKillsIt) {
  Run r = runOnceReady("trap '' TERM; echo ready; while :; do sleep 1; done",
                            {.timeout = 200ms, .grace = 200ms});
  ASSERT_EQ(r.ready, "ready");
  const Collected& c = r.collected;
  EXPECT_TRUE(c.timedOut);
  EXPECT_EQ(c.exit.signal, SIGKILL);
  EXPECT_EQ(c.status(), 128 + SIGKILL);
}

TEST_F(ChildLaunchTest, AGrandchildHoldingTheOutputOpenDoesNotHoldTheCaller) {
  // The shell exits at once; the setsid'd sleep keeps the pipe open. The output read so
  // far comes back after the grace period.
  Collected c = run("setsid sleep 1000 & echo $!; exit 0", {.grace = 200ms});
  EXPECT_EQ(c.status(), 0);
  EXPECT_FALSE(c.timedOut);
  ASSERT_FALSE(c.output.empty());
  const pid_t holder = std::stoi(c.output);
  EXPECT_TRUE(processRuns(holder));
  ::kill(holder, SIGKILL);
}

TEST(ClaudeCommand, RunsOffTheActorAndReportsPidStatusAndOutput) {
  auto spawner = MUST(ProcessSpawner::create());
  base::SystemClock clock;
  base::BlockingPool pool(clock);
  base::SerialExecutor node("node", clock);
  int startedPid = 0;
  auto result = base::blocking(
      node, ClaudeCommand::run(*spawner, pool, "/bin/sh", {"-c", "cat; echo \"|$A\"; exit 4"},
                               std::nullopt, 10.0, std::map<std::string, std::string>{{"A", "a"}},
                               std::string("in"), [&](int pid) { startedPid = pid; }));
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->status, 4);
  EXPECT_EQ(result->output, "in|a\n");
  EXPECT_EQ(result->pid, startedPid);

  bool called = false;
  auto missing = base::blocking(
      node, ClaudeCommand::run(*spawner, pool, "/nonexistent/claude", {}, std::nullopt, 10.0, {},
                               {}, [&](int) { called = true; }));
  EXPECT_FALSE(missing.has_value());
  EXPECT_FALSE(called);

  auto noInput = base::blocking(
      node, ClaudeCommand::run(*spawner, pool, "/bin/sh", {"-c", "wc -c"}, std::nullopt, 10.0));
  ASSERT_TRUE(noInput.has_value());
  EXPECT_EQ(noInput->output.substr(noInput->output.find_first_not_of(' ')), "0\n");
}

}  // namespace
}  // namespace varnel::platform
