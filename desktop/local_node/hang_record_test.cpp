/*
 * Runs recordHungNode against real processes and checks the record file, the returned text and the
 * way the process ended. HangFixture builds a temporary set of node folders, starts a copied
 * system program under the node's name and writes the node.pid that leads recordHungNode to it.
 * The process is a child of the test, so it stays as a zombie after its end until the fixture's
 * destructor reaps it. The tests that read backtraces need a gdb that may attach to processes of
 * this user.
 */
#include "desktop/local_node/hang_record.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "base/files/atomic_file.h"
#include "base/testing/temp_folder.h"
#include "platform/process/process_spawner.h"

extern char** environ;

namespace varnel::desktop {
namespace VARNEL_UNITY_ID {

namespace fs = std::filesystem;

// Starts `program` with `argument` as a process of its own (reaped by the test, by its pid).
pid_t startHungNode(const std::string& program, const char* argument) {
  platform::DetachedSpec spec{.program = program, .arguments = {argument}, .output = "/dev/null"};
  // Hands the test's own environment on to the new process.
  for (char** entry = environ; entry && *entry; ++entry) spec.environment.emplace_back(*entry);
  auto started = platform::startDetached(spec);
  EXPECT_TRUE(started.isOk()) << started.error().text();
  // A pid of 0 marks a failed start; startNode stops on it, and the destructor then sends no
  // signal.
  return started.isOk() ? started.value().pid : 0;
}

// The member order matters: locations is built from folder, so folder must come first. The
// destructor body ends and reaps the process before folder itself is destroyed.
struct HangFixture {
  test_support::TempFolder folder{"varnel-desktop"};
  NodeLocations locations{folder.path() / "bin" / "varnel-node", folder.path() / "data",
                          folder.path() / "state"};
  pid_t child = 0;

  HangFixture() {
    // The data folder is deliberately absent from this setup, so recordHungNode has to create it
    // along with "crash".
    fs::create_directories(locations.stateDir);
    fs::create_directories(locations.nodeProgram.parent_path());
  }
  ~HangFixture() {
    if (child > 0) {
      ::kill(child, SIGKILL);
      ::waitpid(child, nullptr, 0);
    }
  }
  // A copy of `program` named varnel-node, running `argument`, named in node.pid for this data folder.
  void startNode(const char* program, const char* argument) {
    // Linux takes a process's comm from the name of the file it executes, so the copy appears as
    // "varnel-node" in the record.
    fs::copy_file(program, locations.nodeProgram, fs::copy_options::overwrite_existing);
    fs::permissions(locations.nodeProgram, fs::perms::owner_all);
    child = startHungNode(locations.nodeProgram.string(), argument);
    ASSERT_GT(child, 0);
    // The stream is a temporary, so the file is flushed and closed by the end of this statement,
    // before anything reads it.
    std::ofstream(locations.stateDir / "node.pid") << child << "\n" << locations.dataDir.string() << "\n";
  }
  bool ended() {
    siginfo_t info{};
    // WNOWAIT leaves the zombie unreaped, so the pid cannot be reused before the destructor's kill
    // and waitpid. With WNOHANG the call also succeeds while the child still runs; the zeroed
    // si_pid then tells the two cases apart.
    return ::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == child;
  }
};

std::vector<std::string> namesIn(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(HangRecord, AStoppedNodeIsRecordedWithItsThreadsThenStopped) {
  HangFixture fixture;
  fixture.startNode("/bin/sleep", "600");
  ASSERT_EQ(::kill(fixture.child, SIGSTOP), 0);
  // The stop is delivered on its own time: the record is taken once /proc says so.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < end &&
         base::readWholeFile("/proc/" + std::to_string(fixture.child) + "/status")
                 .value()
                 .find("State:\tT") == std::string::npos)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const std::string result = recordHungNode(fixture.locations);
  const fs::path folder = fixture.locations.dataDir / "crash";
  ASSERT_TRUE(result.starts_with("기록 " + folder.string() + "/varnel-node-")) << result;
  EXPECT_TRUE(result.ends_with(".hang, 멈추라고 알려 끝났어요")) << result;
  EXPECT_TRUE(fixture.ended());
  // Cuts out the path between "기록 " and the first ", ". Both size calls count bytes, as substr
  // does, so the Korean prefix is skipped whole.
  const std::string path =
      result.substr(std::string("기록 ").size(), result.find(", ") - std::string("기록 ").size());
  const std::string text = base::readWholeFile(path).value();
  // The state "T (stopped)" shows that /proc was read before gdb attached, since a traced thread
  // is reported as a tracing stop instead.
  EXPECT_NE(text.find(std::to_string(fixture.child) + " varnel-node state T (stopped)"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("#0 "), std::string::npos) << text;  // gdb's backtrace
  EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST(HangRecord, ANodeThatIgnoresItsStopIsKilled) {
  HangFixture fixture;
  fs::path script = fixture.folder.path() / "ignores-term";
  const fs::path ready = fixture.folder.path() / "ready";
  // The ready file is created after the trap is set. Waiting for it ensures that SIGTERM cannot
  // arrive while the shell would still die from it.
  std::ofstream(script) << "trap '' TERM\n: > '" << ready.string()
                        << "'\nwhile :; do sleep 1; done\n";
  // The script is passed as an argument to the copied shell, so the process keeps the name
  // varnel-node.
  fixture.startNode("/bin/sh", script.c_str());
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!fs::exists(ready) && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(fs::exists(ready));
  // A short wait after SIGTERM keeps the test quick; afterKill is not named and keeps its default
  // of 5 seconds.
  HangWaits waits{.debugger = std::chrono::seconds(30),
                  .afterTerm = std::chrono::milliseconds(300)};
  const std::string result = recordHungNode(fixture.locations, waits);
  EXPECT_TRUE(result.ends_with(", 강제로 끝냈어요")) << result;
  EXPECT_TRUE(fixture.ended());
}

TEST(HangRecord, NothingIsTouchedWithoutTheNodesPidOrForAnotherProgram) {
  HangFixture fixture;
  EXPECT_EQ(recordHungNode(fixture.locations), "node.pid가 없어 끄지 못했어요");
  // This test program is alive, of this user, but not the node.
  std::ofstream(fixture.locations.stateDir / "node.pid") << ::getpid() << "\n" << fixture.locations.dataDir.string() << "\n";
  EXPECT_EQ(recordHungNode(fixture.locations),
            "PID " + std::to_string(::getpid()) + "가 노드가 아니라 건드리지 않았어요");
  // The refusal comes before any folder is made, so a wrong pid leaves no trace on disk.
  EXPECT_FALSE(fs::exists(fixture.locations.dataDir / "crash"));
  // This value still passes pidOfText, whose top is 2147483647, but lies above the largest pid
  // Linux hands out. The failure therefore comes from opening the pidfd.
  std::ofstream(fixture.locations.stateDir / "node.pid") << "2147483646\n" << fixture.locations.dataDir.string() << "\n";
  EXPECT_TRUE(
      recordHungNode(fixture.locations).starts_with("노드(PID 2147483646)를 열지 못했어요: "));
}

TEST(HangRecord, NamesAndTheTwoNewestRecordsOfBothKindsKept) {
  EXPECT_EQ(
      hangRecordName(std::chrono::system_clock::time_point(std::chrono::seconds(1740906307)), 4242),
      "varnel-node-20250302-090507Z-4242.hang");
  EXPECT_EQ(hangRecordName(std::chrono::system_clock::time_point(std::chrono::seconds(-5)), 1),
            "varnel-node-19700101-000000Z-1.hang");
  test_support::TempFolder folder("varnel-desktop");
  for (const char* name :
       {"varnel-node-20250101-000000Z-1.crash", "varnel-node-20250102-000000Z-2.hang",
        "varnel-node-20250103-000000Z-3.crash", "varnel-node-20250104-000000Z-4.hang",
        "varnel-node-20250105-000000Z-5.crash", "varnel-node-notes.txt", "other.hang"})
    std::ofstream(folder.path() / name) << "x";
  // Of the five records, 1, 2 and 3 go whatever their ending; the two files that do not match the
  // naming are not counted.
  pruneNodeRecords(folder.path(), 2);
  EXPECT_EQ(
      namesIn(folder.path()),
      (std::vector<std::string>{"other.hang", "varnel-node-20250104-000000Z-4.hang",
                                "varnel-node-20250105-000000Z-5.crash", "varnel-node-notes.txt"}));
  // A second run finds just two records and deletes nothing.
  pruneNodeRecords(folder.path(), 2);
  EXPECT_EQ(namesIn(folder.path()).size(), 4u);
}

}  // namespace VARNEL_UNITY_ID
}  // namespace varnel::desktop
