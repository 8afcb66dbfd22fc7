#include "platform/foreign_processes.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/testing/eventually.h"
#include "base/testing/process_state.h"
#include "base/testing/temp_folder.h"
#include "platform/process/testing/running_child.h"
#include "platform/process/testing/unprivileged_rerun.h"

namespace VARNEL_UNITY_ID {

using varnel::platform::EndStep;
using varnel::platform::ForeignProcesses;
using varnel::platform::ProcessRow;
using varnel::platform::process_testing::RunningChild;
using varnel::test_support::eventually;
using varnel::test_support::processReaped;
using varnel::test_support::TempFolder;
namespace fs = std::filesystem;

// The kernel's start time of a process (field 22 of its stat line, after the command in
// parentheses), read here on its own as the facts' witness.
unsigned long long statStartTicks(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(file, line);
  std::istringstream fields(line.substr(line.rfind(')') + 2));
  std::string field;
  for (int number = 3; number < 22; ++number) fields >> field;
  unsigned long long ticks = 0;
  fields >> ticks;
  return ticks;
}

// A real process started by the test, with its standard output on a pipe. It is killed
// and reaped on every way out of the test, and so are the groups it reported.
class Started {
 public:
  Started(const std::vector<std::string>& argv, const fs::path& cwd = fs::current_path())
      : process_(argv, cwd.string()) {}
  ~Started() {
    for (pid_t group : groups_) ::kill(-group, SIGKILL);
  }
  Started(const Started&) = delete;
  Started& operator=(const Started&) = delete;

  pid_t pid() const { return process_.pid(); }
  std::string line() { return process_.line(); }
  // A group the process reported, ended with it at the end of the test.
  void owns(pid_t group) { groups_.push_back(group); }
  // Reaps the process once it has ended.
  bool reap() { return process_.reap(); }

 private:
  RunningChild process_;
  std::vector<pid_t> groups_;
};

// A stand-in for the agent: prints "ready" (and the pid of a tool child that runs in a
// group of its own when asked), then sleeps; ends on SIGINT like the agent does. It runs in
// the test's own process group, as a program a person starts from a shell would be in the
// shell's job: it moves there from the group of its own it was started in before it says
// anything.
std::vector<std::string> agentLike(bool withToolChild) {
  const std::string script =
      "import os, signal, subprocess, sys, time\n"
      "os.setpgid(0, os.getpgid(os.getppid()))\n"
      "signal.signal(signal.SIGINT, lambda *a: sys.exit(0))\n" +
      std::string(withToolChild
                      ? "p = subprocess.Popen(['sleep', '300'], start_new_session=True)\n"
                        "print(p.pid, flush=True)\n"
                      : "print('ready', flush=True)\n") +
      "while True: time.sleep(1)\n";
  return {"python3", "-c", script};
}

TEST(ForeignProcesses, FactsOfARealProcess) {
  TempFolder folder("varnel-foreign");
  const fs::path real = fs::canonical(folder.path());
  Started child(agentLike(false), real);
  ASSERT_GT(child.pid(), 0);
  ASSERT_EQ(child.line(), "ready");

  const ForeignProcesses procs;
  const auto facts = procs.facts(child.pid());
  ASSERT_TRUE(facts);
  ASSERT_EQ(facts->arguments.size(), 3u);
  EXPECT_EQ(facts->arguments[1], "-c");
  EXPECT_EQ(facts->cwd, real.string());
  EXPECT_EQ(facts->startTicks, statStartTicks(child.pid()));
  EXPECT_TRUE(procs.isAlive(child.pid()));
}

TEST(ForeignProcesses, AZombieAndAnEndedProcessAreGone) {
  Started child({"true"});
  ASSERT_GT(child.pid(), 0);
  const ForeignProcesses procs;
  // Not reaped yet: kill(pid, 0) still succeeds, the stat state says Z.
  ASSERT_TRUE(eventually([&] {
    const auto row = procs.row(child.pid());
    return row && row->state == 'Z';
  }));
  EXPECT_FALSE(procs.isAlive(child.pid()));
  ASSERT_TRUE(child.reap());
  EXPECT_FALSE(procs.isAlive(child.pid()));
  EXPECT_FALSE(procs.facts(child.pid()));
  for (pid_t bad : {0, -1, -100}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(procs.isAlive(bad));
    EXPECT_FALSE(procs.send(EndStep::kill, bad, 0));
  }
}

TEST(ForeignProcesses, AnotherUsersProcessIsAlive) {
  TempFolder scratch("varnel-foreign-unpriv");
  varnel::test_support::expectPassesUnprivileged(
      "ForeignProcesses.AnotherUsersProcessIsAliveUnprivileged", scratch.path());
}

TEST(ForeignProcesses, AnotherUsersProcessIsAliveUnprivileged) {
  if (!varnel::test_support::isUnprivilegedRerun()) GTEST_SKIP() << "run by the test above";
  ASSERT_NE(::getuid(), 0u);
  // Pid 1 belongs to root: kill(1, 0) answers EPERM, which means it exists.
  const ForeignProcesses procs;
  EXPECT_TRUE(procs.isAlive(1));
  EXPECT_FALSE(procs.send(EndStep::terminate, 1, procs.row(1).value().startTicks));
}

TEST(ForeignProcesses, AnInterruptEndsTheProcessOnlyWithItsStartTicks) {
  Started child(agentLike(false));
  ASSERT_EQ(child.line(), "ready");
  const ForeignProcesses procs;
  const std::uint64_t ticks = procs.facts(child.pid()).value().startTicks;
  // Another start: a process that took the number afterwards is never signalled.
  EXPECT_FALSE(procs.send(EndStep::interrupt, child.pid(), ticks + 1));
  EXPECT_FALSE(procs.send(EndStep::kill, child.pid(), ticks + 1));
  EXPECT_TRUE(procs.isAlive(child.pid()));
  EXPECT_TRUE(procs.send(EndStep::interrupt, child.pid(), ticks));
  EXPECT_TRUE(eventually([&] { return !procs.isAlive(child.pid()); }));
}

TEST(ForeignProcesses, KillEndsTheToolGroupsOfTheChildren) {
  Started agent(agentLike(true));
  const pid_t tool = static_cast<pid_t>(std::stol(agent.line()));
  agent.owns(tool);
  const ForeignProcesses procs;
  ASSERT_TRUE(eventually([&] { return procs.childGroups(agent.pid()).count(tool) == 1; }));
  // The agent runs in the test's own group: that group is never among the child groups.
  EXPECT_EQ(procs.childGroups(agent.pid()), std::set<pid_t>{tool});

  EXPECT_TRUE(procs.send(EndStep::kill, agent.pid(), procs.facts(agent.pid())->startTicks));
  EXPECT_TRUE(eventually([&] { return !procs.isAlive(agent.pid()); }));
  // Without the group kill the tool would run on under pid 1.
  EXPECT_TRUE(eventually([&] { return processReaped(tool); }));
}

TEST(ForeignProcesses, StatLines) {
  struct Case {
    std::string line;
    std::optional<ProcessRow> row;
  };
  const std::vector<Case> cases = {
      {"42 (claude) S 7 42 7 34816 42 4194304 1 0 0 0 0 0 0 0 20 0 1 0 135702 1 2",
       ProcessRow{42, 'S', 7, 42, 135702}},
      {"43 (a (b) c) Z 1 9 9 0 -1 4194304 1 0 0 0 0 0 0 0 20 0 1 0 77 1 2",
       ProcessRow{43, 'Z', 1, 9, 77}},
      {"44 (short) S 1 1", std::nullopt},
      {"x (bad) S 1 1 1 0 -1 4194304 1 0 0 0 0 0 0 0 20 0 1 0 77", std::nullopt},
      {"45 (bad) S one 1 1 0 -1 4194304 1 0 0 0 0 0 0 0 20 0 1 0 77", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(ForeignProcesses::parseStatLine(c.line), c.row);
  }
}

// A /proc of our own: rows, links and a signal function that records what it is asked.
class FakeProc : public ::testing::Test {
 protected:
  void addProcess(pid_t pid, char state, pid_t parent, pid_t group, std::uint64_t ticks,
                  std::string uids = std::to_string(::geteuid())) {
    const fs::path dir = root_.path() / std::to_string(pid);
    fs::create_directories(dir);
    std::ofstream(dir / "stat") << pid << " (claude) " << state << " " << parent << " " << group
                                << " 0 0 0 0 0 0 0 0 0 0 0 0 0 0 1 0 " << ticks << " 0 0\n";
    std::ofstream(dir / "cmdline") << std::string("claude\0--resume\0x", 18);
    // One uid stands for all four (real, effective, saved, file system).
    if (uids.find(' ') == std::string::npos) uids = uids + "\t" + uids + "\t" + uids + "\t" + uids;
    std::ofstream(dir / "status") << "Name:\tclaude\nState:\t" << state << "\nUid:\t" << uids
                                  << "\nGid:\t0\t0\t0\t0\n";
  }
  ForeignProcesses procs() {
    return ForeignProcesses({.procRoot = root_.path().string(),
                             .machineIDFile = (root_.path() / "machine-id").string(),
                             .signal = [this](pid_t pid, int signal) {
                               if (signal != 0) sent_.emplace_back(pid, signal);
                               return fs::exists(root_.path() / std::to_string(pid < 0 ? -pid : pid))
                                          ? 0
                                          : ESRCH;
                             }});
  }
  TempFolder root_{"varnel-fake-proc"};
  std::vector<std::pair<pid_t, int>> sent_;
};

TEST_F(FakeProc, AReusedPidIsNeverSignalled) {
  addProcess(500, 'S', 1, 500, 9000);
  auto p = procs();
  EXPECT_TRUE(p.isAlive(500));
  EXPECT_EQ(p.facts(500)->arguments, (std::vector<std::string>{"claude", "--resume", "x"}));
  for (EndStep step : {EndStep::interrupt, EndStep::terminate, EndStep::kill}) {
    EXPECT_FALSE(p.send(step, 500, 8999));
  }
  EXPECT_TRUE(sent_.empty());
  EXPECT_TRUE(p.send(EndStep::terminate, 500, 9000));
  EXPECT_EQ(sent_, (std::vector<std::pair<pid_t, int>>{{500, SIGTERM}}));
}

TEST_F(FakeProc, KillReachesOnlyGroupsLedInsideTheFamily) {
  addProcess(500, 'S', 100, 100, 9000);  // the agent, in its shell's job group 100
  addProcess(100, 'S', 1, 100, 10);      // the shell
  addProcess(501, 'S', 500, 501, 9100);  // a tool in a group of its own
  addProcess(502, 'S', 501, 501, 9101);  //   and its child
  addProcess(503, 'S', 502, 600, 9102);  // a grandchild in a group led by a stranger
  addProcess(600, 'S', 1, 600, 5);
  addProcess(510, 'Z', 500, 510, 9200);  // a zombie child still leads its group
  auto p = procs();
  EXPECT_EQ(p.childGroups(500), (std::set<pid_t>{501, 510}));
  EXPECT_FALSE(p.isAlive(510));
  EXPECT_TRUE(p.send(EndStep::kill, 500, 9000));
  EXPECT_EQ(sent_, (std::vector<std::pair<pid_t, int>>{{500, SIGKILL}, {-501, SIGKILL}, {-510, SIGKILL}}));
}

TEST_F(FakeProc, AnotherUsersProcessIsNeverSignalled) {
  const uid_t self = ::geteuid();
  const std::string other = std::to_string(self + 1000);
  const std::string me = std::to_string(self);
  struct Case {
    std::string uids;  // real, effective, saved, file system
    std::optional<uid_t> owner;
  };
  const std::vector<Case> cases = {
      {me, self},
      {other, self + 1000},
      // A set-user-id program another user runs, or ours run by another user: neither is ours.
      {me + "\t" + other + "\t" + other + "\t" + other, std::nullopt},
      {other + "\t" + me + "\t" + me + "\t" + me, std::nullopt},
      {other + "\t" + other + "\t" + me + "\t" + other, std::nullopt},
      {"x", std::nullopt},
  };
  pid_t pid = 700;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uids);
    ++pid;
    addProcess(pid, 'S', 1, pid, 9000, c.uids);
    auto p = procs();
    EXPECT_EQ(p.owner(pid), c.owner);
    EXPECT_TRUE(p.isAlive(pid));
    sent_.clear();
    for (EndStep step : {EndStep::interrupt, EndStep::terminate, EndStep::kill}) {
      EXPECT_EQ(p.send(step, pid, 9000), c.owner == self);
    }
    EXPECT_EQ(sent_.empty(), c.owner != self);
  }
  EXPECT_FALSE(procs().owner(9999));  // no such process

  // Our agent's tool that became another user (sudo) leads a group the kill leaves alone.
  addProcess(500, 'S', 1, 1, 9000);  // in the group of the shell it was started from
  addProcess(501, 'S', 500, 501, 9100, other);
  addProcess(502, 'S', 500, 502, 9101);
  sent_.clear();
  EXPECT_EQ(procs().childGroups(500), std::set<pid_t>{502});
  EXPECT_TRUE(procs().send(EndStep::kill, 500, 9000));
  EXPECT_EQ(sent_, (std::vector<std::pair<pid_t, int>>{{500, SIGKILL}, {-502, SIGKILL}}));
}

TEST_F(FakeProc, PidDomain) {
  EXPECT_FALSE(procs().pidDomain());
  std::ofstream(root_.path() / "machine-id") << "3d1219c7c4c5404aaa1f6d2a48adfda4\n";
  EXPECT_FALSE(procs().pidDomain());  // no namespace link yet
  fs::create_directories(root_.path() / "self" / "ns");
  fs::create_symlink("pid:[4026531836]", root_.path() / "self" / "ns" / "pid");
  EXPECT_EQ(procs().pidDomain(), "linux:3d1219c7c4c5404aaa1f6d2a48adfda4:pid:[4026531836]");
}

TEST(ForeignProcesses, OurOwnPidDomainIsReadable) {
  if (!fs::exists("/etc/machine-id")) GTEST_SKIP() << "no machine id on this system";
  const auto domain = ForeignProcesses().pidDomain();
  ASSERT_TRUE(domain);
  EXPECT_TRUE(domain->starts_with("linux:"));
  EXPECT_NE(domain->find(":pid:["), std::string::npos);
}

}  // namespace VARNEL_UNITY_ID
