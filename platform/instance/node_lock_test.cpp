/*
 * Checks the lock between real processes as well as inside one. A probe program or the flock tool
 * takes the lock and prints a line, and the test reads that line before its next step, so no sleep
 * is needed to know who holds the folder. Holders are then killed or ended and the lock is tried
 * again.
 */
#include "platform/instance/node_lock.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include "base/files/atomic_file.h"
#include "platform/instance/node_files_test_support.h"
#include "platform/process/process_spawner.h"

namespace varnel::platform {
namespace VARNEL_UNITY_ID {

using testing::readLine;
using testing::TempFolder;

std::unique_ptr<ProcessSpawner> makeSpawner() { return MUST(ProcessSpawner::create()); }

// Starts a probe that tries the lock of `folder`; returns it with its first line.
std::pair<Child, std::string> tryLock(ProcessSpawner& spawner, const std::filesystem::path& folder) {
  // The probe's first line is its answer, "held" or "refused". Reading it here means the attempt
  // is over when tryLock returns; a probe that holds the lock keeps it while its Child is still
  // running.
  auto child = MUST(spawner.launch({.program = VARNEL_PLATFORM_PROBE,
                                    .arguments = {"hold-lock", folder.string()},
                                    .output = StreamMode::Pipe}));
  base::UniqueFd out = child.takeOutput();
  std::string line = readLine(out.get());
  return {std::move(child), line};
}

TEST(NodeLock, ASecondNodeOnTheSameFolderIsRefusedUntilTheFirstDies) {
  TempFolder dir;
  auto spawner = makeSpawner();
  auto [first, firstLine] = tryLock(*spawner, dir.path());
  ASSERT_EQ(firstLine, "held");
  auto [second, secondLine] = tryLock(*spawner, dir.path());
  EXPECT_EQ(secondLine, "refused");
  // Being refused is an ordinary outcome for the probe, so it still exits with 0.
  EXPECT_EQ(MUST(second.wait()).code, 0);
  // In this process too.
  EXPECT_FALSE(MUST(NodeLock::acquire(dir.path())).has_value());

  ::kill(first.pid(), SIGKILL);  // no clean-up runs; the kernel drops the lock
  // The wait comes before the third try: kill() only sends the signal, and until the process has
  // ended its descriptor may still hold the lock.
  MUST(first.wait());
  auto [third, thirdLine] = tryLock(*spawner, dir.path());
  EXPECT_EQ(thirdLine, "held");
  third.terminateGroup(std::chrono::milliseconds(500)).releaseValue();

  struct stat info;
  ASSERT_EQ(::stat((dir.path() / "node.lock").c_str(), &info), 0);
  // The mask drops the file type bits and leaves the permissions.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(NodeLock, FlockFromTheShellBlocksANode) {
  TempFolder dir;
  auto spawner = makeSpawner();
  const std::string lockPath = (dir.path() / "node.lock").string();
  // -o: only flock itself holds the lock, so it is free once flock has been reaped.
  auto shell = MUST(spawner->launch({.program = "flock",
                                     .arguments = {"-o", lockPath, "sh", "-c", "echo locked; exec sleep 1000"},
                                     .output = StreamMode::Pipe}));
  base::UniqueFd out = shell.takeOutput();
  // The shell runs only after flock has the lock, so this line proves that it is held.
  ASSERT_EQ(readLine(out.get()), "locked");
  EXPECT_FALSE(MUST(NodeLock::acquire(dir.path())).has_value());
  MUST(shell.terminateGroup(std::chrono::milliseconds(500)));
  auto lock = MUST(NodeLock::acquire(dir.path()));
  ASSERT_TRUE(lock.has_value());
  EXPECT_TRUE(lock->isHeld());
  lock->release();
  // `lock` is still in scope here. flock() ties a lock to the open file and not to the process, so
  // without release() this second open would be refused.
  EXPECT_TRUE(MUST(NodeLock::acquire(dir.path())).has_value());
}

TEST(NodeLock, FailureText) { EXPECT_EQ(NodeLock::failureText(13), "잠금 실패 (13)"); }

}  // namespace
}  // namespace varnel::platform
