#include "platform/process/process_spawner.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <fcntl.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "base/testing/eventually.h"
#include "base/testing/process_state.h"
#include "base/testing/temp_folder.h"
#include "platform/process/child_launch.h"

namespace varnel::platform {
namespace VARNEL_UNITY_ID {

using namespace std::chrono_literals;

std::unique_ptr<ProcessSpawner> makeSpawner() { return MUST(ProcessSpawner::create()); }

std::string readAll(int fd) {
  std::string text;
  char buffer[4096];
  ssize_t got;
  while ((got = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, got);
  return text;
}

using test_support::processRuns;

// Waits (without a timing rule: only for an event, bounded so a failure cannot hang) until
// `pid` is gone, not even a zombie left.
bool waitGone(pid_t pid) {
  return test_support::eventually([pid] {
    ::waitpid(pid, nullptr, WNOHANG);  // if it was ours (subreaper), reap it
    return test_support::processReaped(pid);
  });
}

class ProcessSpawnerTest : public ::testing::Test {
 protected:
  std::unique_ptr<ProcessSpawner> spawner = makeSpawner();
};

TEST_F(ProcessSpawnerTest, ExitCodeOutputAndSignals) {
  struct Case {
    std::string script;
    ExitStatus status;
    std::string output;
  };
  const std::vector<Case> cases = {
      {"printf ab; exit 3", {.code = 3}, "ab"},
      {"echo out; echo err >&2", {.code = 0}, "out\n"},
      {"kill -TERM $$", {.code = 0, .signal = SIGTERM}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    auto child = MUST(spawner->launch(
        {.program = "/bin/sh", .arguments = {"-c", c.script}, .output = StreamMode::Pipe}));
    UniqueFd out = child.takeOutput();
    EXPECT_EQ(readAll(out.get()), c.output);
    EXPECT_EQ(MUST(child.wait()), c.status);
  }
}

TEST_F(ProcessSpawnerTest, MissingProgramOrFolderIsAClearErrorNotAHang) {
  struct Case {
    LaunchSpec spec;
    std::string call;
    int code;
  };
  const std::vector<Case> cases = {
      {{.program = "/nonexistent/tool"}, "execve", ENOENT},
      {{.program = "no-such-program-anywhere"}, "execve", ENOENT},
      {{.program = "/etc"}, "execve", EACCES},
      {{.program = "/bin/true", .directory = "/nonexistent"}, "chdir", ENOENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.spec.program);
    auto launched = spawner->launch(c.spec);
    ASSERT_TRUE(launched.isError());
    EXPECT_EQ(launched.error().call(), c.call);
    EXPECT_EQ(launched.error().code(), c.code);
  }
}

TEST_F(ProcessSpawnerTest, ChildrenInheritOnlyTheirStandardStreams) {
  // Even a descriptor opened without close-on-exec (as a library might) stays behind.
  UniqueFd leaky(::open("/dev/null", O_RDONLY));
  auto child = MUST(spawner->launch({.program = "/bin/sh",
                                     .arguments = {"-c", "ls /proc/self/fd"},
                                     .output = StreamMode::Pipe}));
  UniqueFd out = child.takeOutput();
  std::string listing = readAll(out.get());
  MUST(child.wait());
  // 0, 1, 2 and the fd ls uses to read the folder.
  int count = 0;
  for (char ch : listing) count += ch == '\n';
  EXPECT_LE(count, 4) << listing;
}

TEST_F(ProcessSpawnerTest, EnvironmentReplacesTheNodesAndChildGetsItsOwnGroup) {
  auto child = MUST(spawner->launch({.program = "/bin/sh",
                                     .arguments = {"-c", "echo \"$ONLY|$HOME\"; ps -o pgid= -p $$"},
                                     .environment = std::vector<std::string>{"ONLY=1", "PATH=/usr/bin:/bin"},
                                     .output = StreamMode::Pipe}));
  UniqueFd out = child.takeOutput();
  std::string text = readAll(out.get());
  MUST(child.wait());
  EXPECT_EQ(text.substr(0, text.find('\n')), "1|");
  EXPECT_EQ(std::stoi(text.substr(text.find('\n') + 1)), child.pid());
}

TEST_F(ProcessSpawnerTest, TerminateGroupKillsAChildThatIgnoresSigterm) {
  auto child = MUST(spawner->launch({.program = "/bin/sh",
                                     .arguments = {"-c", "trap '' TERM; echo ready; while :; do sleep 1; done"},
                                     .output = StreamMode::Pipe}));
  UniqueFd out = child.takeOutput();
  char ready[6];
  ASSERT_EQ(::read(out.get(), ready, 6), 6);
  ExitStatus status = MUST(child.terminateGroup(100ms));
  EXPECT_EQ(status.signal, SIGKILL);
}

TEST_F(ProcessSpawnerTest, ChildDiesWithItsParentProcess) {
  // The probe starts `sleep 1000` through its own spawner; killing the probe with SIGKILL
  // must take the sleep with it.
  auto probe = MUST(spawner->launch(
      {.program = VARNEL_PLATFORM_PROBE, .arguments = {"spawn-child"}, .output = StreamMode::Pipe}));
  UniqueFd out = probe.takeOutput();
  std::string line;
  char ch;
  while (::read(out.get(), &ch, 1) == 1 && ch != '\n') line += ch;
  const pid_t grandchild = std::stoi(line);
  ASSERT_TRUE(processRuns(grandchild));
  ::kill(probe.pid(), SIGKILL);
  EXPECT_EQ(MUST(probe.wait()).signal, SIGKILL);
  EXPECT_TRUE(waitGone(grandchild));
}

// A child dropped while it runs is reaped when it ends, by the spawner, without this
// process being a subreaper: no zombie is left behind. Children dropped and still running
// when the spawner goes are killed and reaped before it is gone.
TEST_F(ProcessSpawnerTest, DroppedChildrenAreReapedNotLeftAsZombies) {
  constexpr int kChildren = 20;
  std::vector<pid_t> ended, running;
  for (int i = 0; i < kChildren; ++i) {
    // Ends as soon as its input closes, which dropping the Child's pipe end does.
    auto child = MUST(spawner->launch(
        {.program = "/bin/sh", .arguments = {"-c", "read line"}, .input = StreamMode::Pipe}));
    ended.push_back(child.pid());
    auto sleeper = MUST(spawner->launch({.program = "/bin/sleep", .arguments = {"600"}}));
    running.push_back(sleeper.pid());
  }
  test_support::eventually([&] {
    return std::all_of(ended.begin(), ended.end(), [](pid_t pid) { return test_support::processReaped(pid); });
  });
  for (pid_t pid : ended) EXPECT_TRUE(test_support::processReaped(pid)) << pid << " is left a zombie";
  for (pid_t pid : running) EXPECT_TRUE(processRuns(pid));
  EXPECT_EQ(spawner->droppedRunning(), static_cast<std::size_t>(kChildren));
  spawner.reset();
  for (pid_t pid : running) {
    SCOPED_TRACE(pid);
    EXPECT_TRUE(test_support::processReaped(pid));
  }
}

// Starting a child copies nothing of this process: after it, writing to memory this
// process had already touched takes no page faults (a fork write-protects every page, and
// each first write after it faults, even once the child has exec'd).
TEST_F(ProcessSpawnerTest, StartingAChildLeavesThisProcesssMemoryAlone) {
  constexpr std::size_t kBytes = 64u << 20;
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  void* memory = ::mmap(nullptr, kBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(memory, MAP_FAILED);
  ::madvise(memory, kBytes, MADV_NOHUGEPAGE);  // one fault per small page, as a heap has
  auto* bytes = static_cast<volatile char*>(memory);
  auto writeAll = [&] {
    for (std::size_t at = 0; at < kBytes; at += page) bytes[at] = static_cast<char>(bytes[at] + 1);
  };
  auto faults = [] {
    rusage usage{};
    ::getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_minflt;
  };
  writeAll();
  for (int i = 0; i < 3; ++i) {
    auto child = MUST(spawner->launch({.program = "/bin/true"}));
    MUST(child.wait());
  }
  const long before = faults();
  writeAll();
  const long taken = faults() - before;
  ::munmap(memory, kBytes);
  EXPECT_LT(taken, static_cast<long>(kBytes / page / 8)) << "faults on " << kBytes / page << " pages";
}

TEST(ProcessSpawner, AnOrphanThatEscapedWithSetsidIsAdoptedAndReaped) {
  // In a child process of the test (so the test runner itself stays a plain process):
  // become a subreaper, start a shell that starts `setsid sleep` and exits; the sleep is
  // then ours, and once it ends the orphan pass reaps it.
  const pid_t tester = ::fork();
  ASSERT_GE(tester, 0);
  if (tester == 0) {
    if (ProcessSpawner::becomeSubreaper().isError()) ::_exit(10);
    auto spawner = ProcessSpawner::create();
    if (spawner.isError()) ::_exit(11);
    auto child = spawner.value()->launch(
        {.program = "/bin/sh", .arguments = {"-c", "setsid sleep 0.2 & echo $!"},
         .output = StreamMode::Pipe});
    if (child.isError()) ::_exit(12);
    UniqueFd out = child.value().takeOutput();
    const pid_t escaped = std::stoi(readAll(out.get()));
    if (child.value().wait().isError()) ::_exit(13);
    // The escaped sleep is now our child: it is reachable (and ours to reap).
    int reaped = 0;
    test_support::eventually([&] {
      reaped = spawner.value()->reapOrphans();
      return reaped != 0;
    });
    if (reaped != 1) ::_exit(14);
    if (::kill(escaped, 0) == 0) ::_exit(15);  // reaped: not even a zombie is left
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(tester, &status, 0), tester);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace varnel::platform

namespace varnel::platform {
namespace VARNEL_UNITY_ID {

// A detached child: a session of its own, the given environment only, its output and
// errors appended to the file; waited for by its pidfd. A missing program is execve's error.
TEST(DetachedStart, ASessionOfItsOwnWritingIntoItsFile) {
  test_support::TempFolder folder("varnel-platform");
  const std::string log = (folder.path() / "out.log").string();
  std::ofstream(log) << "earlier\n";
  auto started = startDetached(
      {.program = "/bin/sh",
       .arguments = {"-c", "echo \"$$ $(ps -o sid= -p $$ | tr -d ' ') $ONLY\"; echo to-errors >&2"},
       .environment = {"ONLY=given", "PATH=/usr/bin:/bin"},
       .output = log});
  ASSERT_TRUE(started.isOk()) << started.error().text();
  ASSERT_TRUE(started.value().pidfd.isValid());
  siginfo_t info{};
  ASSERT_EQ(::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(started.value().pidfd.get()),
                     &info, WEXITED),
            0);
  EXPECT_EQ(info.si_code, CLD_EXITED);
  EXPECT_EQ(info.si_status, 0);
  std::ifstream in(log);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string pid = std::to_string(started.value().pid);
  EXPECT_EQ(text, "earlier\n" + pid + " " + pid + " given\nto-errors\n");

  auto missing = startDetached({.program = (folder.path() / "none").string(), .output = log});
  ASSERT_TRUE(missing.isError());
  EXPECT_EQ(missing.error().call(), "execve");
  EXPECT_EQ(missing.error().code(), ENOENT);
}

}  // namespace VARNEL_UNITY_ID
}  // namespace varnel::platform
