/*
 * Checks with real child processes in temp folders that a process counts as the node by its
 * program's name, that a stop signals just the node named in `node.pid`, and that starts are
 * logged, held back for 30 s and recorded when they end. Copies of sleep(1) play the node where it
 * has to stay alive, shell scripts where its start or end matters. The hold runs on a manual clock
 * moved by hand, while waits for children use real time, since a child does not follow that clock.
 */
#include "desktop/local_node/node_process.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "base/files/atomic_file.h"
#include "base/testing/temp_folder.h"
#include "platform/process/process_spawner.h"

extern char** environ;

namespace varnel::desktop {
namespace VARNEL_UNITY_ID {

// Polls every 20 ms in real time and gives up after `limit`, so a child that never does its part
// fails the test instead of hanging it.
template <class Check>
bool within(Check check, std::chrono::seconds limit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (check()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Starts `program` with `argument` as a process of its own (reaped by the test, by its pid).
pid_t startSleeper(const std::string& program, const char* argument) {
  platform::DetachedSpec spec{.program = program, .arguments = {argument}, .output = "/dev/null"};
  for (char** entry = environ; entry && *entry; ++entry) spec.environment.emplace_back(*entry);
  auto started = platform::startDetached(spec);
  EXPECT_TRUE(started.isOk()) << started.error().text();
  return started.isOk() ? started.value().pid : 0;
}

// A copy of sleep(1) under the given name: a live process whose program has that name.
struct Sleeper {
  pid_t pid = 0;
  Sleeper(const std::filesystem::path& program) {
    // A script of that name would not do: its process runs the interpreter, so the program file
    // would bear the shell's name.
    std::filesystem::copy_file("/bin/sleep", program,
                               std::filesystem::copy_options::overwrite_existing);
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    pid = startSleeper(program.string(), "60");
  }
  ~Sleeper() {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
};

TEST(NodeProcess, TheNodeIsTheProgramNamedVarnelNodeOfThisUser) {
  test_support::TempFolder folder("varnel-desktop");
  // The sleepers are declared after the folder, so they are killed and reaped before it is
  // destroyed.
  Sleeper node(folder.path() / "varnel-node");
  Sleeper other(folder.path() / "varnel-node-old");
  EXPECT_TRUE(isNodeProcess(node.pid));
  // The name has to match whole: a longer one that begins with `varnel-node` is refused, as are
  // another letter case and an added `.exe` below.
  EXPECT_FALSE(isNodeProcess(other.pid));
  EXPECT_FALSE(isNodeProcess(0));
  EXPECT_FALSE(isNodeImage("Varnel-Node"));
  EXPECT_FALSE(isNodeImage("varnel-node.exe"));
}

TEST(NodeProcess, StopSignalsOnlyTheNodeTheFilesName) {
  test_support::TempFolder folder("varnel-desktop");
  NodeLocations locations{folder.path() / "varnel-node", folder.path() / "data",
                          folder.path() / "state"};
  EXPECT_FALSE(stopNode(locations));  // no node.pid, no run.json
  EXPECT_FALSE(checkNodeProcess(locations));
  // A live process of this user under another name, written into node.pid below: what a stale file
  // looks like once its process id was reused.
  Sleeper other(folder.path() / "not-the-node");
  std::filesystem::create_directories(locations.stateDir);
  std::ofstream(locations.stateDir / "node.pid") << other.pid << "\n" << locations.dataDir.string() << "\n";
  EXPECT_FALSE(checkNodeProcess(locations));
  EXPECT_FALSE(stopNode(locations));
  // With WNOHANG, 0 means the child exists and has not ended; an ended one would give its pid.
  EXPECT_EQ(::waitpid(other.pid, nullptr, WNOHANG), 0);  // still running

  Sleeper node(locations.nodeProgram);
  std::ofstream(locations.stateDir / "node.pid") << node.pid << "\n" << locations.dataDir.string() << "\n";
  EXPECT_TRUE(checkNodeProcess(locations));
  // Has to pass before the blocking waitpid: without the signal, that wait would last until the
  // sleeper's 60 s are over. stopNode itself returns without waiting for the end.
  ASSERT_TRUE(stopNode(locations));
  int status = 0;
  ASSERT_EQ(::waitpid(node.pid, &status, 0), node.pid);
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
}

TEST(NodeProcess, SpawnAppendsToNodeLogInASessionOfItsOwnAndHoldsBackASecondStart) {
  test_support::TempFolder folder("varnel-desktop");
  NodeLocations locations{folder.path() / "bin" / "varnel-node", folder.path() / "data",
                          folder.path() / "state"};
  std::filesystem::create_directories(locations.nodeProgram.parent_path());
  // The script prints its arguments and session id, which land in node.log; `run` there shows that
  // the default command was used.
  std::ofstream(locations.nodeProgram)
      << "#!/bin/sh\necho \"started $* session $(ps -o sid= -p $$)\"\n";
  std::filesystem::permissions(locations.nodeProgram, std::filesystem::perms::owner_all);
  std::filesystem::create_directories(locations.stateDir);
  std::ofstream(nodeLogPath(locations)) << "earlier line\n";
  base::ManualClock clock;
  LastNodeStart lastStart(clock);
  const EnvironmentMap environment{{"HOME", folder.path().string()}};
  auto started = spawnNode(locations, environment, lastStart);
  ASSERT_TRUE(started.isOk()) << started.error().text();
  EXPECT_EQ(started.value(), SpawnOutcome::Started);
  EXPECT_TRUE(within([&] {
    auto log = base::readWholeFile(nodeLogPath(locations));
    return log.isOk() && log.value().find("started run session") != std::string::npos;
  }));
  auto log = base::readWholeFile(nodeLogPath(locations)).value();
  EXPECT_TRUE(log.starts_with("earlier line\nstarted run session"));
  // The space before and the newline after make the whole number match: a test session of 12 is
  // not found in a child's 512.
  EXPECT_EQ(log.find(" " + std::to_string(::getsid(0)) + "\n"), std::string::npos);
  EXPECT_NE(base::readWholeFile(locations.dataDir / "app.log")
                .value()
                .find("노드를 켜요: \"" + locations.nodeProgram.string() + "\" run"),
            std::string::npos);
  // 29 s after the start is still inside the hold; the second added further down makes exactly 30,
  // where a start is allowed again.
  clock.advance(std::chrono::seconds(29));
  EXPECT_EQ(spawnNode(locations, environment, lastStart).value(), SpawnOutcome::Skipped);

  // A start that fails leaves no hold behind.
  clock.advance(std::chrono::seconds(1));
  std::filesystem::remove(locations.nodeProgram);
  auto failed = spawnNode(locations, environment, lastStart);
  ASSERT_TRUE(failed.isError());
  EXPECT_EQ(failed.error().text(), "노드 실행 파일이 없어요: " + locations.nodeProgram.string());
  base::Clock::SteadyTime unused;
  // The clock has not moved since the failed start, so a hold left by it would refuse this. The
  // call also stores a new start, which clearIf has to drop before the next spawnNode.
  EXPECT_TRUE(lastStart.tryBegin(&unused));
  // A program that cannot be run fails with the exec's error, and holds nothing back either.
  lastStart.clearIf(unused);
  std::ofstream(locations.nodeProgram) << "#!/nonexistent/interpreter\n";
  std::filesystem::permissions(locations.nodeProgram, std::filesystem::perms::owner_all);
  failed = spawnNode(locations, environment, lastStart);
  ASSERT_TRUE(failed.isError());
  // ENOENT is about the interpreter: the script is there, but execve cannot find the file its
  // first line names.
  EXPECT_EQ(failed.error().code(), ENOENT) << failed.error().text();
  EXPECT_TRUE(lastStart.tryBegin(&unused));
}

// The ends of the app's own children, as waitid on their pidfds reads them: the code of
// one that exits, the signal of one that is killed.
TEST(NodeProcess, TheEndOfAChildTheAppStartedIsRecordedWithItsCodeOrSignal) {
  test_support::TempFolder folder("varnel-desktop");
  NodeLocations locations{folder.path() / "bin" / "varnel-node", folder.path() / "data",
                          folder.path() / "state"};
  std::filesystem::create_directories(locations.nodeProgram.parent_path());
  const EnvironmentMap environment{{"HOME", folder.path().string()}};
  base::ManualClock clock;
  LastNodeStart lastStart(clock);
  struct Case {
    std::string script;
    bool signalled;
    int number;
  };
  for (const Case& c :
       {Case{"exit 3", false, 3}, Case{"kill -9 $$", true, SIGKILL}, Case{"exit 0", false, 0}}) {
    SCOPED_TRACE(c.script);
    std::filesystem::remove(locations.nodeProgram);
    std::ofstream(locations.nodeProgram) << "#!/bin/sh\n" << c.script << "\n";
    std::filesystem::permissions(locations.nodeProgram, std::filesystem::perms::owner_all);
    // Moves past the hold left by the previous case; otherwise spawnNode would return Skipped.
    clock.advance(std::chrono::seconds(30));
    ASSERT_EQ(spawnNode(locations, environment, lastStart).value(), SpawnOutcome::Started);
    std::vector<ChildExit> ends;
    EXPECT_TRUE(within([&] {
      auto taken = lastStart.takeExits();
      ends.insert(ends.end(), taken.begin(), taken.end());
      return !ends.empty();
    }));
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_GT(ends[0].pid, 0);
    EXPECT_EQ(ends[0].signalled, c.signalled);
    EXPECT_EQ(ends[0].number, c.number);
  }
  // The watchdog's wait returns at once when woken.
  lastStart.wake();
  // wake() came before this wait, so it has to be remembered and not just notified. The clock
  // stands still and the recorded ends were taken, so a lost wake would block here for good.
  lastStart.waitForExit(clock.steadyNow() + std::chrono::hours(1));
}

}  // namespace VARNEL_UNITY_ID
}  // namespace varnel::desktop
