#include "node/kit/wsl/wsl_claude_processes.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "base/testing/temp_folder.h"
#include "node/kit/wsl/wsl_test_runner.h"

namespace varnel::kit {
namespace VARNEL_UNITY_ID {

using test_support::LocalWSL;

// Live processes of this machine stand in for agents inside a distribution; each test
// ends the ones it started.
class WSLProcessesTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (pid_t pid : children) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  pid_t start(std::vector<std::string> argv) {
    const pid_t pid = spawn(std::move(argv));
    // posix_spawn returns once the exec has begun, before the kernel has laid out the new
    // program's arguments: until then /proc/<pid>/cmdline reads empty and the process has
    // no facts (a busy machine stretches that gap). The tests want a started program.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (argumentsOf(pid).empty() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_FALSE(argumentsOf(pid).empty()) << pid << " never showed its arguments";
    return pid;
  }
  pid_t spawn(std::vector<std::string> argv) {
    std::vector<char*> args;
    for (auto& arg : argv) args.push_back(arg.data());
    args.push_back(nullptr);
    pid_t pid = 0;
    EXPECT_EQ(::posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ), 0);
    children.push_back(pid);
    return pid;
  }
  static std::string argumentsOf(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  // A pid that no process holds now: a child that ended and was reaped.
  pid_t endedPid() {
    pid_t pid = spawn({"/bin/true"});
    ::waitpid(pid, nullptr, 0);
    children.pop_back();
    return pid;
  }
  // Field 22 of /proc/<pid>/stat, read here without the scripts.
  static std::uint64_t ticksOf(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream rest(stat.substr(stat.rfind(") ") + 2));
    std::string field;
    for (int k = 3; k <= 22; ++k) rest >> field;
    return std::stoull(field);
  }
  // Waits (with a deadline) for the child to end of a signal; true when it did.
  bool endedBySignal(pid_t pid) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        std::erase(children, pid);
        return WIFSIGNALED(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  core::ClaudeSessionRecord recordOf(pid_t pid) {
    core::ClaudeSessionRecord record;
    record.pid = pid;
    record.sessionID = "s";
    return record;
  }

  LocalWSL wsl;
  WSLClaudeProcesses processes{"Debian", wsl.run()};
  std::vector<pid_t> children;
};

TEST_F(WSLProcessesTest, AliveAsksOnlyForValidPids) {
  const pid_t live = start({"/bin/sleep", "30"});
  const pid_t ended = endedPid();
  EXPECT_EQ(processes.alive({0, -1, live, ended}), std::set<std::int32_t>{live});
  const auto& call = wsl.calls.back();
  EXPECT_EQ(call.back(), std::to_string(live) + "," + std::to_string(ended));
  const std::size_t before = wsl.callCount();
  EXPECT_TRUE(processes.alive({0}).empty());
  EXPECT_EQ(wsl.callCount(), before);  // nothing to ask: nothing runs
  EXPECT_TRUE(processes.isAlive(live));
  EXPECT_FALSE(processes.isAlive(ended));
  EXPECT_FALSE(processes.isAlive(0));
}

TEST_F(WSLProcessesTest, FactsOfALiveProcess) {
  const pid_t live = start({"/bin/sleep", "30"});
  const auto facts = processes.facts(live);
  ASSERT_TRUE(facts);
  EXPECT_EQ(facts->arguments, (std::vector<std::string>{"/bin/sleep", "30"}));
  EXPECT_EQ(facts->cwd, std::filesystem::current_path().string());
  ASSERT_TRUE(facts->startedAt);
  const double now = std::chrono::duration<double>(
                         std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_NEAR(*facts->startedAt, now, 5.0);
  EXPECT_EQ(processes.facts(endedPid()), std::nullopt);
  EXPECT_EQ(processes.startTicks(live), ticksOf(live));
}

TEST_F(WSLProcessesTest, RecordsOfLiveProcessesOnly) {
  test_support::TempFolder folder("varnel-wsl-records");
  const pid_t live = start({"/bin/sleep", "30"});
  const pid_t ended = endedPid();
  auto write = [&](const std::string& name, pid_t pid) {
    std::ofstream(folder.path() / name)
        << "{\"pid\": " << pid << ", \"sessionId\": \"" << name << "\"}";
  };
  write("live.json", live);
  write("ended.json", ended);
  write("live.txt", live);
  std::ofstream(folder.path() / "broken.json") << "{";
  const auto records = processes.records(folder.path());
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].sessionID, "live.json");
  EXPECT_TRUE(processes.records(folder.path() / "missing").empty());
}

// A pid from a session record is signalled only while it still names the agent that
// started then; a pid now held by another process is left alone.
TEST_F(WSLProcessesTest, SignalsOnlyTheProcessTheRecordNames) {
  struct Case {
    const char* name;
    bool byTicks;
    double offsetSeconds;  // how far the record's start is from the process's
    bool delivered;
  };
  const Case cases[] = {
      {"same start ticks", true, 0, true},
      {"other start ticks (a reused pid)", true, 1000, false},
      {"same start date", false, 0, true},
      {"start date an hour away", false, 3600, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const pid_t pid = start({"/bin/sleep", "30"});
    core::ClaudeSessionRecord record = recordOf(pid);
    if (c.byTicks) {
      record.processStartTicks = ticksOf(pid) + std::uint64_t(c.offsetSeconds);
    } else {
      const auto facts = processes.facts(pid);
      ASSERT_TRUE(facts && facts->startedAt);
      record.processStart = base::Date::fromSecondsSince1970(*facts->startedAt + c.offsetSeconds);
    }
    EXPECT_EQ(processes.send(ClaudeStopStep::terminate, record), c.delivered);
    if (c.delivered) {
      EXPECT_TRUE(endedBySignal(pid));
    } else {
      EXPECT_TRUE(processes.isAlive(pid));
    }
  }
  // A record that says nothing about its start is never signalled.
  const pid_t pid = start({"/bin/sleep", "30"});
  EXPECT_FALSE(processes.send(ClaudeStopStep::kill, recordOf(pid)));
  EXPECT_TRUE(processes.isAlive(pid));
  EXPECT_FALSE(processes.send(ClaudeStopStep::kill, recordOf(0)));
}

TEST(WSLClaudeProcesses, WithoutARunnerNothingLivesAndNothingIsSent) {
  WSLClaudeProcesses processes{"Debian", {}};
  core::ClaudeSessionRecord record;
  record.pid = 1;
  record.processStartTicks = 1;
  EXPECT_TRUE(processes.alive({1}).empty());
  EXPECT_FALSE(processes.isAlive(1));
  EXPECT_FALSE(processes.send(ClaudeStopStep::interrupt, record));
  EXPECT_EQ(processes.facts(1), std::nullopt);
}

}  // namespace VARNEL_UNITY_ID
}  // namespace varnel::kit
