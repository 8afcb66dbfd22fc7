#include "platform/pty/pty.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/testing/process_probe.h"
#include "base/testing/process_state.h"
#include "platform/process/process_containment.h"
#include "platform/process/testing/unprivileged_rerun.h"
#include "platform/process/process_spawner.h"
#include "platform/pty/pty_environment.h"

namespace varnel::platform {
namespace VARNEL_UNITY_ID {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

PtySpec shell(std::string script) {
  return PtySpec{.program = "/bin/sh",
                 .arguments = {"-c", std::move(script)},
                 .environment = PtyEnvironment::merged({}, {"PATH=/usr/bin:/bin"},
                                                       PtyEnvironment::utf8Locale()),
                 .directory = "/"};
}

// Drives a Pty the way an event loop does: poll the master and the pidfd, read what is
// there, write what is queued, reap at the end. Stops when `until` holds, when output
// ended and the child was reaped, or at the deadline.
struct Driver {
  Pty& pty;
  std::string output;
  std::string input;
  std::optional<PtyExit> exit;
  bool outputEnded = false;

  bool run(const std::function<bool()>& until = {}, Steady::duration limit = 20s) {
    const auto deadline = Steady::now() + limit;
    char buffer[65536];
    while (Steady::now() < deadline) {
      if (until && until()) return true;
      if (outputEnded && exit) return !until;
      pollfd fds[2] = {{pty.master(), static_cast<short>(POLLIN | (input.empty() ? 0 : POLLOUT)), 0},
                       {pty.pidfd(), POLLIN, 0}};
      const int ready = ::poll(outputEnded ? fds + 1 : fds, outputEnded ? 1 : 2, 100);
      if (ready <= 0) continue;
      if (!outputEnded) {
        const Pty::Read read = pty.read(buffer);
        output.append(buffer, read.bytes);
        outputEnded = read.ended;
        if (!input.empty()) {
          auto wrote = pty.write(input);
          if (wrote.isOk()) input.erase(0, wrote.value());
        }
      }
      if (!exit) exit = pty.reap();
    }
    return false;
  }
  bool waitFor(std::string_view text) {
    return run([&] { return output.find(text) != std::string::npos; });
  }
};

TEST(Pty, RunsAChildOnItsOwnTerminalInItsOwnSession) {
  auto spawner = MUST(ProcessSpawner::create());
  auto pty = Pty::start(*spawner, shell("test -t 0 && echo tty; cut -d' ' -f5,6 /proc/$$/stat; "
                                        "stty size; echo \"$TERM $COLORTERM $LANG\""));
  ASSERT_TRUE(pty.isOk()) << pty.error().text();
  Driver driver{*pty.value()};
  ASSERT_TRUE(driver.run());
  EXPECT_EQ(driver.exit, (PtyExit{.code = 0}));
  const pid_t pid = pty.value()->pid();
  EXPECT_NE(driver.output.find("tty"), std::string::npos);
  const std::string ids = std::to_string(pid) + " " + std::to_string(pid);
  EXPECT_NE(driver.output.find(ids), std::string::npos) << driver.output;
  EXPECT_NE(driver.output.find("40 120"), std::string::npos);
  EXPECT_NE(driver.output.find("xterm-256color truecolor " + PtyEnvironment::utf8Locale()),
            std::string::npos);
}

TEST(Pty, DescriptorsAreCloseOnExecAndTheChildKeepsOnlyItsTerminal) {
  auto spawner = MUST(ProcessSpawner::create());
  // A descriptor this process leaks without close-on-exec must not reach the child.
  const int leaked = ::open("/dev/null", O_RDONLY);
  // The shell waits on its terminal while its descriptors are read from outside: a listing
  // the shell makes itself races the pipe or directory it opens for it.
  auto pty = Pty::start(*spawner, shell("echo ready; read line; echo end"));
  ::close(leaked);
  ASSERT_TRUE(pty.isOk()) << pty.error().text();
  EXPECT_TRUE(::fcntl(pty.value()->master(), F_GETFD) & FD_CLOEXEC);
  EXPECT_TRUE(::fcntl(pty.value()->master(), F_GETFL) & O_NONBLOCK);
  EXPECT_TRUE(::fcntl(pty.value()->pidfd(), F_GETFD) & FD_CLOEXEC);
  Driver driver{*pty.value()};
  ASSERT_TRUE(driver.waitFor("ready"));
  std::vector<std::string> descriptors;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pty.value()->pid()) + "/fd")) {
    descriptors.push_back(entry.path().filename().string());
  }
  std::sort(descriptors.begin(), descriptors.end());
  // The shell's descriptors: its terminal, nothing else.
  EXPECT_EQ(descriptors, (std::vector<std::string>{"0", "1", "2"}));
  driver.input = "x\n";
  ASSERT_TRUE(driver.run());
  EXPECT_NE(driver.output.find("end"), std::string::npos) << driver.output;
}

TEST(Pty, ExitsAndTheLastOutputArrive) {
  struct Case {
    const char* script;
    PtyExit exit;
    const char* lastOutput;
  };
  const Case cases[] = {
      {"i=0; while [ $i -lt 2000 ]; do echo line$i; i=$((i+1)); done; exit 3", {.code = 3},
       "line1999"},
      {"echo bye; exit 0", {.code = 0}, "bye"},
      {"echo x; kill -TERM $$", {.code = 0, .signal = SIGTERM}, "x"},
  };
  auto spawner = MUST(ProcessSpawner::create());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    auto pty = Pty::start(*spawner, shell(c.script));
    ASSERT_TRUE(pty.isOk());
    Driver driver{*pty.value()};
    ASSERT_TRUE(driver.run());
    EXPECT_EQ(driver.exit, c.exit);
    EXPECT_NE(driver.output.find(c.lastOutput), std::string::npos);
    EXPECT_TRUE(pty.value()->reaped());
    EXPECT_FALSE(pty.value()->reap());  // once
  }
}

// A flood read as the terminal reads it: each call stops within a read of its budget or at
// the caller's word, returns at once when nothing is waiting, and says when the output ended.
TEST(Pty, ReadAvailableStopsAtItsBudgetTheCallersWordNothingWaitingAndTheEnd) {
  auto spawner = MUST(ProcessSpawner::create());
  auto pty = MUST(Pty::start(*spawner, shell("head -c 300000 /dev/zero | tr '\\0' x; printf END; "
                                             "read line; printf BYE")));
  std::vector<char> buffer(1024);
  constexpr std::size_t kBudget = 8 << 10;
  std::string output;
  bool ended = false;
  const auto readUntil = [&](const std::function<bool()>& done) {
    const auto deadline = Steady::now() + 20s;
    for (int call = 0; !done() && !ended && Steady::now() < deadline; ++call) {
      pollfd fd{pty->master(), POLLIN, 0};
      if (::poll(&fd, 1, 100) <= 0) continue;
      int takes = 0;
      const bool stopEarly = call % 2 == 1;
      const Pty::Read read = pty->readAvailable(buffer, kBudget, [&](std::string_view bytes) {
        output += bytes;
        ++takes;
        return !stopEarly;
      });
      ended = read.ended;
      EXPECT_LE(read.bytes, kBudget + buffer.size() - 1);
      if (stopEarly) {
        EXPECT_LE(takes, 1);
      }
    }
  };
  readUntil([&] { return output.ends_with("END"); });
  EXPECT_EQ(output, std::string(300000, 'x') + "END");
  // Nothing waiting: back at once with nothing.
  const Pty::Read idle = pty->readAvailable(buffer, kBudget, [](std::string_view) { return true; });
  EXPECT_EQ(idle.bytes, 0u);
  EXPECT_FALSE(idle.ended);
  ASSERT_TRUE(pty->write("\n").isOk());
  readUntil([] { return false; });
  EXPECT_TRUE(ended);
  EXPECT_TRUE(output.ends_with("BYE")) << output.substr(output.size() - 16);
}

TEST(Pty, InputReachesTheChildAndHangulSurvives) {
  auto spawner = MUST(ProcessSpawner::create());
  auto pty = Pty::start(*spawner, shell("stty -echo; read line; echo \"got:$line\""));
  ASSERT_TRUE(pty.isOk());
  Driver driver{*pty.value()};
  driver.input = "한글 ok\r";
  EXPECT_TRUE(driver.waitFor("got:한글 ok"));
}

TEST(Pty, ResizeIsClampedAndSeenByTheChild) {
  const struct {
    int columns, rows;
    Pty::Size expected;
  } cases[] = {{10, 1000, {20, 200}}, {501, 4, {500, 5}}, {80, 24, {80, 24}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.columns << "x" << c.rows);
    EXPECT_EQ(Pty::clamp(c.columns, c.rows), c.expected);
  }
  auto spawner = MUST(ProcessSpawner::create());
  auto pty = Pty::start(*spawner, shell("read x; stty size"));
  ASSERT_TRUE(pty.isOk());
  EXPECT_EQ(pty.value()->resize(10, 1000), (Pty::Size{20, 200}));
  EXPECT_EQ(pty.value()->size(), (Pty::Size{20, 200}));
  Driver driver{*pty.value()};
  driver.input = "\r";
  EXPECT_TRUE(driver.waitFor("200 20"));
}

TEST(Pty, StartFailuresNameTheStep) {
  struct Case {
    const char* program;
    const char* directory;
    int code;
    const char* call;
  };
  const Case cases[] = {{"/nonexistent/program", "/", ENOENT, "execve"},
                        {"no-such-program-anywhere", "/", ENOENT, "execve"},
                        {"/bin/sh", "/nonexistent/folder", ENOENT, "chdir"},
                        {"/etc", "/", EACCES, "execve"}};
  auto spawner = MUST(ProcessSpawner::create());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    PtySpec spec = shell("true");
    spec.program = c.program;
    spec.directory = c.directory;
    auto pty = Pty::start(*spawner, spec);
    ASSERT_TRUE(pty.isError());
    EXPECT_EQ(pty.error().code(), c.code);
    EXPECT_NE(pty.error().text().find(c.call), std::string::npos) << pty.error().text();
  }
}

TEST(Pty, DestroyingARunningPtyKillsItsGroup) {
  auto spawner = MUST(ProcessSpawner::create());
  auto pty = Pty::start(*spawner, shell("trap '' HUP; sleep 600 & echo ready; wait"));
  ASSERT_TRUE(pty.isOk());
  Driver driver{*pty.value()};
  ASSERT_TRUE(driver.waitFor("ready"));
  const pid_t pid = pty.value()->pid();
  pty.value().reset();
  // Reaped, not left a zombie: this process is no subreaper, the spawner reaps it.
  EXPECT_TRUE(test_support::eventually([pid] { return test_support::processReaped(pid); }));
}

// A terminal's child P has ended and was reaped; its number goes to the next process, a
// program in a process group of its own (another session's agent, anything run by setsid).
// The terminal's later kills of its group (the drain's, the output's end, its drop) must
// not reach that group: by the group's number only while P is unreaped. Run in a pid
// namespace of its own, where the next pid is set through ns_last_pid.
TEST(Pty, AGroupsNumberGivenOnAfterTheReapIsNotSignalled) {
  if (std::getenv("VARNEL_OWN_PID_NAMESPACE") == nullptr) {
    std::vector<std::string> env = test_support::rerunEnvironment();
    env.emplace_back("VARNEL_OWN_PID_NAMESPACE=1");
    test_support::expectRerunPasses(
        "unshare",
        {"--pid", "--fork", "--mount-proc", std::filesystem::read_symlink("/proc/self/exe").string(),
         "--gtest_filter=Pty.AGroupsNumberGivenOnAfterTheReapIsNotSignalled"},
        std::move(env));
    return;
  }
  auto spawner = MUST(ProcessSpawner::create());
  auto containment = ProcessContainment::create({.mode = ContainmentMode::MarkedOrphansOnly});
  for (const bool contained : {false, true}) {
    SCOPED_TRACE(contained ? "in a marked container" : "its group only");
    PtySpec spec = shell("exit 0");
    if (contained) {
      spec.container = MUST(containment->make());
      spec.environment.push_back(spec.container->mark());
    }
    auto pty = MUST(Pty::start(*spawner, spec));
    Driver driver{*pty};
    ASSERT_TRUE(driver.run());  // the output ended and the child was reaped
    const pid_t number = pty->pid();
    {
      std::ofstream last("/proc/sys/kernel/ns_last_pid");
      last << number - 1;
    }
    auto stranger = MUST(spawner->launch({.program = "/bin/sleep", .arguments = {"600"}}));
    ASSERT_EQ(stranger.pid(), number) << "another process took the number first";
    pty->signalGroup(SIGKILL);
    pty.reset();
    EXPECT_FALSE(MUST(stranger.waitFor(200ms))) << "the stranger's group was killed";
    stranger.signalGroup(SIGKILL);
    (void)stranger.wait();
  }
}

// Terminals dropped while their programs run, or before they started: every child is
// reaped, none is left a zombie.
TEST(Pty, DroppedTerminalsLeaveNoZombie) {
  auto spawner = MUST(ProcessSpawner::create());
  std::vector<pid_t> pids;
  for (int i = 0; i < 20; ++i) {
    auto pty = Pty::start(*spawner, shell(i % 2 == 0 ? "sleep 600" : "exec sleep 600"));
    ASSERT_TRUE(pty.isOk()) << pty.error().text();
    pids.push_back(pty.value()->pid());
  }
  test_support::eventually([&] {
    return std::all_of(pids.begin(), pids.end(), [](pid_t pid) { return test_support::processReaped(pid); });
  });
  for (pid_t pid : pids) EXPECT_TRUE(test_support::processReaped(pid)) << pid << " is left a zombie";
}

// While this process is a subreaper the orphan pass reaps every ended child it does not
// know. Pty children are forked and claimed on the spawner thread under the pass's lock,
// so none of them loses its exit status, even with passes running all the time.
TEST(Pty, OrphanPassesNeverTakeAPtyChildsStatus) {
  ASSERT_TRUE(ProcessSpawner::becomeSubreaper().isOk());
  auto spawner = MUST(ProcessSpawner::create());
  std::atomic<bool> stop{false};
  std::thread passes([&] {
    while (!stop.load()) spawner->reapOrphans();
  });
  constexpr int kChildren = 40;
  std::vector<std::unique_ptr<Pty>> ptys;
  for (int i = 0; i < kChildren; ++i) {
    auto pty = Pty::start(*spawner, {.program = "/bin/sh",
                                     .arguments = {"-c", "exit " + std::to_string(i)}});
    ASSERT_TRUE(pty.isOk()) << pty.error().text();
    ptys.push_back(std::move(pty.value()));
  }
  int right = 0;
  for (int i = 0; i < kChildren; ++i) {
    pollfd fd{ptys[i]->pidfd(), POLLIN, 0};
    ASSERT_EQ(::poll(&fd, 1, 20000), 1);
    const auto exit = ptys[i]->reap();
    if (exit == PtyExit{.code = i}) ++right;
  }
  stop = true;
  passes.join();
  ::prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0);
  EXPECT_EQ(right, kChildren);
}

TEST(PtyEnvironment, CallerWinsExceptForTheTerminal) {
  const auto env = PtyEnvironment::merged({"HOME=/h", "USER=u", "SECRET=x"},
                                          {"TERM=dumb", "LANG=ko_KR.UTF-8", "A=1"}, "C.UTF-8");
  EXPECT_EQ(env, (std::vector<std::string>{"A=1", "COLORTERM=truecolor", "HOME=/h",
                                           "LANG=ko_KR.UTF-8", "TERM=xterm-256color", "USER=u"}));
}

}  // namespace VARNEL_UNITY_ID
}  // namespace varnel::platform
