#include "node/kit/shell/command_run.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>

#include <condition_variable>
#include <fstream>
#include <mutex>

#include "base/testing/eventually.h"
#include "base/testing/process_probe.h"

namespace varnel::kit {
namespace VARNEL_UNITY_ID {

using namespace std::chrono_literals;

struct RunRecorder {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<CommandRun::Event> events;
  std::function<void(CommandRun::Event)> sink() {
    return [this](CommandRun::Event event) {
      std::lock_guard lock(mutex);
      events.push_back(std::move(event));
      changed.notify_all();
    };
  }
  // The exit event, waited for with a deadline.
  std::optional<CommandRun::Exit> exit(std::chrono::seconds within = 60s) {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, within, [&] {
      return !events.empty() && std::holds_alternative<CommandRun::Exit>(events.back());
    });
    if (events.empty() || !std::holds_alternative<CommandRun::Exit>(events.back()))
      return std::nullopt;
    return std::get<CommandRun::Exit>(events.back());
  }
  std::pair<std::string, std::int64_t> output() {
    std::lock_guard lock(mutex);
    std::string text;
    std::int64_t dropped = 0;
    for (const auto& event : events)
      if (const auto* out = std::get_if<CommandRun::Output>(&event)) {
        text += out->text;
        dropped += out->dropped;
      }
    return {text, dropped};
  }
};

struct RunFixture {
  std::unique_ptr<platform::ProcessSpawner> spawner =
      platform::ProcessSpawner::create().releaseValue();
  RunRecorder recorder;
  std::shared_ptr<CommandRun> run(const std::string& command, CommandRun::Options options) {
    auto started = CommandRun::start(*spawner, "run", ShellCommand::oneShot(command), "/",
                                     {{"PATH", "/usr/bin:/bin"}, {"VARNEL_TOKEN", "secret"}},
                                     options, recorder.sink());
    EXPECT_TRUE(started.isOk());
    return started.isOk() ? started.value() : nullptr;
  }
};

bool processGone(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text(std::istreambuf_iterator<char>(stat), {});
  const auto close = text.rfind(')');
  return text.empty() || (close != std::string::npos && text.at(close + 2) == 'Z');
}

TEST(CommandRun, ALargeOutputIsCountedWhetherSentOrDropped) {
  RunFixture f;
  auto run = f.run("head -c 10M /dev/zero | base64", {.timeout = 60s});
  ASSERT_TRUE(run);
  const auto exit = f.recorder.exit();
  ASSERT_TRUE(exit);
  EXPECT_EQ(*exit, (CommandRun::Exit{CommandRun::End::Exited, 0}));
  // base64 of 10 MiB: 13,981,016 characters (padding included) in lines of 76, each
  // ended by a line feed.
  const auto [text, dropped] = f.recorder.output();
  EXPECT_EQ(static_cast<std::int64_t>(text.size()) + dropped, 13981016 + 183961);
  for (const auto& event : f.recorder.events) {
    if (const auto* out = std::get_if<CommandRun::Output>(&event)) {
      EXPECT_LE(static_cast<std::int64_t>(out->text.size()), CommandRun::kBatchLimit);
    }
  }
}

TEST(CommandRun, EndsAndExitCodes) {
  struct Case {
    const char* name;
    const char* command;
    CommandRun::Options options;
    CommandRun::Exit expected;
    const char* output;
  };
  for (const Case& c : std::vector<Case>{
           {"silent failure", "exit 3", {.timeout = 30s}, {CommandRun::End::Exited, 3}, ""},
           {"token not inherited", "echo \"[$VARNEL_TOKEN]\"", {.timeout = 30s},
            {CommandRun::End::Exited, 0}, "[]\n"},
           {"timeout", "echo before; sleep 30", {.timeout = 300ms},
            {CommandRun::End::TimedOut, std::nullopt}, "before\n"},
           // The shell's own child and a backgrounded grandchild, both in the group.
           {"timeout with children", "sleep 30 & sleep 30; echo never", {.timeout = 300ms},
            {CommandRun::End::TimedOut, std::nullopt}, ""},
       }) {
    SCOPED_TRACE(c.name);
    RunFixture f;
    auto run = f.run(c.command, c.options);
    ASSERT_TRUE(run);
    EXPECT_EQ(f.recorder.exit(), c.expected);
    EXPECT_EQ(f.recorder.output().first, c.output);
    EXPECT_TRUE(processGone(run->pid()));
    // Nothing of its process group is left running.
    EXPECT_TRUE(test_support::eventually(
        [&] { return test_support::processesInGroup(run->pid()).empty(); }));
  }
}

TEST(CommandRun, ABackgroundedGrandchildDoesNotHoldTheRunAndEndsWithIt) {
  RunFixture f;
  auto run = f.run("sleep 30 & echo $!", {.timeout = 60s, .grace = 300ms});
  ASSERT_TRUE(run);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(f.recorder.exit(20s), (CommandRun::Exit{CommandRun::End::Exited, 0}));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  const int grandchild = std::stoi(f.recorder.output().first);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!processGone(grandchild) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(processGone(grandchild));
}

// A process that left the command's group (setsid) ends with the run when the run has a
// container, both when the run is stopped and when its command ends by itself, and both
// when orphans go to init and when this process adopts them as the node does (a child
// subreaper: the container is then read from this process's own tree).
TEST(CommandRun, ASetsidGrandchildEndsWithAContainedRun) {
  struct Case {
    const char* name;
    platform::ContainmentMode mode;
    const char* command;
    bool stop;
    bool adopting = false;
  };
  for (const Case& c : std::vector<Case>{
           {"marks, stopped", platform::ContainmentMode::MarkedOrphansOnly,
            "setsid sleep 600 & echo $!; sleep 600", true},
           {"automatic, stopped", platform::ContainmentMode::Automatic,
            "setsid sleep 600 & echo $!; sleep 600", true},
           // Its output elsewhere: the pipe closes with the shell, the grandchild runs on.
           {"marks, exits", platform::ContainmentMode::MarkedOrphansOnly,
            "setsid sleep 600 >/dev/null 2>&1 & echo $!", false},
           {"automatic, exits", platform::ContainmentMode::Automatic,
            "setsid sleep 600 >/dev/null 2>&1 & echo $!", false},
           {"marks, adopted, stopped", platform::ContainmentMode::MarkedOrphansOnly,
            "setsid sleep 600 & echo $!; sleep 600", true, true},
           {"marks, adopted, exits", platform::ContainmentMode::MarkedOrphansOnly,
            "setsid sleep 600 >/dev/null 2>&1 & echo $!", false, true},
       }) {
    if (c.adopting) {
      ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0), 0);
    }
    const std::shared_ptr<void> adopted(nullptr, [&](void*) {
      if (c.adopting) ::prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0);
    });
    SCOPED_TRACE(c.name);
    RunFixture f;
    auto containment = platform::ProcessContainment::create({.mode = c.mode});
    auto container = containment->make();
    ASSERT_TRUE(container.isOk());
    auto run = f.run(c.command, {.timeout = 600s, .grace = 300ms, .container = container.value()});
    ASSERT_TRUE(run);
    int grandchild = 0;
    ASSERT_TRUE(test_support::eventually([&] {
      const std::string text = f.recorder.output().first;
      if (text.find('\n') == std::string::npos) return false;
      grandchild = std::stoi(text);
      return true;
    }));
    // Ends what the test started, whatever the run did.
    const std::shared_ptr<void> cleanup(nullptr, [&](void*) {
      if (grandchild > 0 && !processGone(grandchild)) ::kill(grandchild, SIGKILL);
    });
    if (c.stop) run->stop(CommandRun::End::Stopped);
    const auto exit = f.recorder.exit();
    ASSERT_TRUE(exit);
    EXPECT_EQ(exit->end, c.stop ? CommandRun::End::Stopped : CommandRun::End::Exited);
    EXPECT_TRUE(test_support::eventually([&] { return processGone(grandchild); }));
    // An adopted one is this process's to reap.
    EXPECT_TRUE(test_support::eventually([&] {
      f.spawner->reapOrphans();
      return !c.adopting || ::kill(grandchild, 0) != 0;
    }));
  }
}

// Once its end is sent a run holds its container no longer, though the run itself is still
// held: the container (and its cgroup folder, where it has one) goes on the pump's thread,
// not on the thread that drops the run later.
TEST(CommandRun, AnEndedRunLetsGoOfItsContainer) {
  for (const auto mode : {platform::ContainmentMode::MarkedOrphansOnly, platform::ContainmentMode::Automatic}) {
    SCOPED_TRACE(mode == platform::ContainmentMode::Automatic ? "automatic" : "marks");
    RunFixture f;
    auto made = platform::ProcessContainment::create({.mode = mode})->make();
    ASSERT_TRUE(made.isOk());
    std::weak_ptr<platform::Container> container = made.value();
    auto run = f.run("true", {.timeout = 60s, .container = made.releaseValue()});
    ASSERT_TRUE(run);
    ASSERT_TRUE(f.recorder.exit());
    EXPECT_TRUE(test_support::eventually([&] { return container.expired(); }));
  }
}

TEST(CommandRun, StopTwiceReportsOneStop) {
  RunFixture f;
  auto run = f.run("sleep 30", {.timeout = 60s});
  ASSERT_TRUE(run);
  run->stop(CommandRun::End::Stopped);
  run->stop(CommandRun::End::TimedOut);
  EXPECT_EQ(f.recorder.exit(), (CommandRun::Exit{CommandRun::End::Stopped, std::nullopt}));
  // A stop after the end changes nothing.
  run->stop(CommandRun::End::Stopped);
  std::lock_guard lock(f.recorder.mutex);
  EXPECT_EQ(std::count_if(f.recorder.events.begin(), f.recorder.events.end(),
                          [](const auto& e) { return std::holds_alternative<CommandRun::Exit>(e); }),
            1);
}

}  // namespace
}  // namespace varnel::kit
