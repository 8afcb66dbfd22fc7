#include "base/files/atomic_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <sstream>

#include "base/testing/temp_folder.h"
#include "platform/process/testing/running_child.h"
#include "platform/process/testing/unprivileged_rerun.h"

namespace varnel::base {
namespace VARNEL_UNITY_ID {

namespace fs = std::filesystem;

using test_support::TempFolder;

std::vector<std::string> namesIn(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

mode_t modeOf(const fs::path& path) {
  struct stat info;
  ::stat(path.c_str(), &info);
  return info.st_mode & 0777;
}

TEST(ReplaceFile, CreatesReplacesAndLeavesNoTemporaryFile) {
  TempFolder dir;
  const fs::path target = dir.path() / "node.json";
  MUST(replaceFile(target, "one"));
  EXPECT_EQ(MUST(readWholeFile(target)), "one");
  MUST(replaceFile(target, ""));
  EXPECT_EQ(MUST(readWholeFile(target)), "");
  MUST(replaceFile(target, "two"));
  EXPECT_EQ(MUST(readWholeFile(target)), "two");
  EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"node.json"});
}

TEST(ReplaceFile, ModesFollowTheAccessWhateverTheUmask) {
  TempFolder dir;
  const mode_t previous = ::umask(0);
  MUST(replaceFile(dir.path() / "shared", "x", FileAccess::Shared));
  MUST(replaceFile(dir.path() / "secret", "x", FileAccess::Private));
  ::umask(previous);
  EXPECT_EQ(modeOf(dir.path() / "shared"), 0644u);
  EXPECT_EQ(modeOf(dir.path() / "secret"), 0600u);
  // Replacing a shared file as private tightens it (a new inode with the new mode).
  MUST(replaceFile(dir.path() / "shared", "y", FileAccess::Private));
  EXPECT_EQ(modeOf(dir.path() / "shared"), 0600u);
}

TEST(ReplaceFile, AReaderHoldingTheOldFileKeepsTheOldContent) {
  TempFolder dir;
  const fs::path target = dir.path() / "state.json";
  MUST(replaceFile(target, "old"));
  int reader = ::open(target.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  MUST(replaceFile(target, "new"));
  char buffer[8] = {};
  EXPECT_EQ(::read(reader, buffer, sizeof buffer), 3);
  EXPECT_STREQ(buffer, "old");
  ::close(reader);
  EXPECT_EQ(MUST(readWholeFile(target)), "new");
}

TEST(ReplaceFile, AMissingFolderFailsAndCreatesNothing) {
  TempFolder dir;
  auto result = replaceFile(dir.path() / "missing" / "node.json", "x");
  ASSERT_TRUE(result.isError());
  EXPECT_EQ(result.error().stage, ReplaceStage::NotReplaced);
  EXPECT_EQ(result.error().error.call(), "open");
  EXPECT_EQ(result.error().error.code(), ENOENT);
  EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{});
}

TEST(ReplaceFile, AFolderTheUserMayNotWriteFailsWithoutTouchingTheFile) {
  // The writer runs as nobody; the folder and the file belong to root. replaceFile must
  // fail at once (the probe exits 3) and leave the file alone.
  TempFolder dir;
  ::chmod(dir.path().c_str(), 0755);
  const fs::path target = dir.path() / "state.json";
  MUST(replaceFile(target, "root's"));
  platform::process_testing::RunningChild writer(
      {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", VARNEL_ATOMIC_WRITER_PROBE, target.string()});
  ASSERT_GT(writer.pid(), 0) << writer.failure();
  const auto ended = writer.wait();
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(*ended, (platform::ExitStatus{.code = 3}));
  EXPECT_EQ(MUST(readWholeFile(target)), "root's");
}

TEST(CreateNewFile, WritesOnlyWhenTheNameIsFree) {
  TempFolder dir;
  const fs::path target = dir.path() / "upload";
  EXPECT_TRUE(MUST(createNewFile(target, "first", FileAccess::Private)));
  EXPECT_FALSE(MUST(createNewFile(target, "second")));
  EXPECT_EQ(MUST(readWholeFile(target)), "first");
  EXPECT_EQ(modeOf(target), 0600u);
}

// A writer stopped in the middle of the write (here by the file size limit, as a kill or a
// power cut would stop it) leaves nothing under the name: no short file a reader would take
// for the whole one.
TEST(CreateNewFile, AWriterStoppedHalfWayLeavesNothingUnderTheName) {
  TempFolder dir;
  const fs::path target = dir.path() / "upload";
  platform::process_testing::RunningChild writer({VARNEL_ATOMIC_WRITER_PROBE, "--create", target.string()});
  ASSERT_GT(writer.pid(), 0) << writer.failure();
  const auto ended = writer.wait();
  ASSERT_TRUE(ended.has_value());
  ASSERT_EQ(*ended, (platform::ExitStatus{.signal = SIGXFSZ})) << "the writer was not stopped half way";
  EXPECT_FALSE(fs::exists(fs::symlink_status(target)));
  // A written file is there whole, and the name stays taken.
  EXPECT_TRUE(MUST(createNewFile(target, std::string(3 << 20, 'y'))));
  EXPECT_EQ(MUST(readWholeFile(target)).size(), 3u << 20);
  EXPECT_FALSE(MUST(createNewFile(target, "z")));
  EXPECT_EQ(fs::hard_link_count(target), 1u);
}

TEST(ReadWholeFile, MissingFileIsENOENT) {
  TempFolder dir;
  auto result = readWholeFile(dir.path() / "none");
  ASSERT_TRUE(result.isError());
  EXPECT_EQ(result.error().code(), ENOENT);
}

// Whether `text` is one whole version written by the probe.
::testing::AssertionResult isWholeVersion(const std::string& text) {
  const auto newline = text.find('\n');
  if (newline == std::string::npos) return ::testing::AssertionFailure() << "no header";
  std::istringstream header(text.substr(0, newline));
  unsigned long n = 0;
  size_t length = 0;
  if (!(header >> n >> length)) return ::testing::AssertionFailure() << "bad header";
  if (text.size() - newline - 1 != length)
    return ::testing::AssertionFailure() << "version " << n << " cut at " << text.size();
  const char letter = static_cast<char>('a' + n % 26);
  if (text.find_first_not_of(letter, newline + 1) != std::string::npos)
    return ::testing::AssertionFailure() << "version " << n << " mixed";
  return ::testing::AssertionSuccess();
}

TEST(ReplaceFile, AWriterKilledAtRandomMomentsNeverLeavesAPartialFile) {
  TempFolder dir;
  const fs::path target = dir.path() / "state.json";
  MUST(replaceFile(target, "0 0\n"));
  std::mt19937 random(1234);
  for (int round = 0; round < 100; ++round) {
    SCOPED_TRACE(round);
    platform::process_testing::RunningChild writer({VARNEL_ATOMIC_WRITER_PROBE, target.string()});
    ASSERT_GT(writer.pid(), 0) << writer.failure();
    ASSERT_EQ(writer.line(), "started");  // it has written at least one version
    // Read while it writes, then kill it somewhere in the middle of a write.
    const int reads = static_cast<int>(random() % 5);
    for (int i = 0; i < reads; ++i) ASSERT_TRUE(isWholeVersion(MUST(readWholeFile(target))));
    ::usleep(random() % 3000);
    const auto ended = writer.kill(SIGKILL);
    ASSERT_TRUE(ended.has_value());
    ASSERT_EQ(ended->signal, SIGKILL);
    ASSERT_TRUE(isWholeVersion(MUST(readWholeFile(target))));
  }
  // Killed writers may leave their temporary files (never the target half written); the
  // clean-up at start-up removes exactly those.
  int left = 0;
  for (const auto& name : namesIn(dir.path())) {
    if (name == "state.json") continue;
    EXPECT_EQ(name.rfind(".state.json.", 0), 0u) << name;
    ++left;
  }
  EXPECT_EQ(removeLeftoverTemporaryFiles(dir.path()), left);
  EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"state.json"});
  ASSERT_TRUE(isWholeVersion(MUST(readWholeFile(target))));
}

TEST(ReplaceFile, LeftoverCleanUpTakesOnlyTheTemporaryFilesOfAReplace) {
  TempFolder dir;
  const std::vector<std::string> leftovers = {
      ".devices.json.0f8b7c1e-3a2d-4c5b-9e8f-7a6b5c4d3e2f.tmp",
      ".node.json.00000000-0000-4000-8000-000000000000.tmp",
  };
  const std::vector<std::string> kept = {
      "devices.json",
      ".devices.json",                                        // a dot file of someone else
      "devices.json.0f8b7c1e-3a2d-4c5b-9e8f-7a6b5c4d3e2f.tmp",  // no leading dot
      ".devices.json.0F8B7C1E-3A2D-4C5B-9E8F-7A6B5C4D3E2F.tmp",  // not how we write a uuid
      ".devices.json.not-a-uuid.tmp",
      ".devices.json.0f8b7c1e-3a2d-4c5b-9e8f-7a6b5c4d3e2f.tmp.keep",
      "devices.json.broken-1",
  };
  for (const auto& name : leftovers) MUST(replaceFile(dir.path() / name, "secret"));
  for (const auto& name : kept) MUST(replaceFile(dir.path() / name, "keep"));
  fs::create_directory(dir.path() / ".sub.d.0f8b7c1e-3a2d-4c5b-9e8f-7a6b5c4d3e2f.tmp");  // a folder stays
  EXPECT_EQ(removeLeftoverTemporaryFiles(dir.path()), 2);
  std::vector<std::string> expected = kept;
  expected.push_back(".sub.d.0f8b7c1e-3a2d-4c5b-9e8f-7a6b5c4d3e2f.tmp");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(namesIn(dir.path()), expected);
  EXPECT_EQ(removeLeftoverTemporaryFiles(dir.path() / "missing"), 0);
}

// What a write killed in a subfolder (a session's memo book in memos/) left goes too; a
// folder reached through a link is not walked.
TEST(ReplaceFile, LeftoverCleanUpReachesSubfoldersButNotLinkedOnes) {
  TempFolder dir;
  TempFolder outside;
  const std::string leftover = ".book.json.0f8b7c1e-3a2d-4c5b-9e8f-7a6b5c4d3e2f.tmp";
  fs::create_directories(dir.path() / "memos" / "deeper");
  MUST(replaceFile(dir.path() / "memos" / leftover, "memo"));
  MUST(replaceFile(dir.path() / "memos" / "deeper" / leftover, "memo"));
  MUST(replaceFile(dir.path() / "memos" / "book.json", "keep"));
  MUST(replaceFile(outside.path() / leftover, "not ours"));
  fs::create_directory_symlink(outside.path(), dir.path() / "linked");
  EXPECT_EQ(removeLeftoverTemporaryFiles(dir.path()), 2);
  EXPECT_EQ(namesIn(dir.path() / "memos"), (std::vector<std::string>{"book.json", "deeper"}));
  EXPECT_TRUE(namesIn(dir.path() / "memos" / "deeper").empty());
  EXPECT_EQ(namesIn(outside.path()), std::vector<std::string>{leftover});
}

// Runs as the unprivileged user (see ReplaceFile.AFolderThatCannotBeFlushedIsReportedAsReplaced).
TEST(ReplaceFile, ReplacedButNotFlushedIsToldApartFromNotReplaced) {
  if (!test_support::isUnprivilegedRerun()) GTEST_SKIP() << "runs only as the unprivileged user";
  ASSERT_NE(::geteuid(), 0u);
  TempFolder dir;
  const fs::path target = dir.path() / "devices.json";
  MUST(replaceFile(target, "old"));
  // Write and search, but no read: the rename works, opening the folder to flush it fails.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0300), 0);
  auto replaced = replaceFile(target, "new");
  ::chmod(dir.path().c_str(), 0700);
  ASSERT_TRUE(replaced.isError());
  EXPECT_EQ(replaced.error().stage, ReplaceStage::ReplacedNotSynced);
  EXPECT_EQ(replaced.error().error.code(), EACCES);
  EXPECT_EQ(MUST(readWholeFile(target)), "new");
  EXPECT_TRUE(requireReplaced(replaced).isOk());
  // A write that never got to the rename is NotReplaced, and requireReplaced passes it on.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0500), 0);
  auto refused = replaceFile(target, "newer");
  ::chmod(dir.path().c_str(), 0700);
  ASSERT_TRUE(refused.isError());
  EXPECT_EQ(refused.error().stage, ReplaceStage::NotReplaced);
  EXPECT_EQ(requireReplaced(refused).error().code(), EACCES);
  EXPECT_EQ(MUST(readWholeFile(target)), "new");
}

TEST(ReplaceFile, AFolderThatCannotBeFlushedIsReportedAsReplaced) {
  if (test_support::isUnprivilegedRerun()) GTEST_SKIP() << "the rerun itself";
  TempFolder scratch;
  ::chmod(scratch.path().c_str(), 0777);
  test_support::expectPassesUnprivileged("ReplaceFile.ReplacedButNotFlushedIsToldApartFromNotReplaced",
                                         scratch.path());
}

TEST(ReplaceFile, AFullDiskLeavesTheOldFileAndReportsTheError) {
  TempFolder dir;
  const fs::path mountPoint = dir.path() / "small";
  fs::create_directory(mountPoint);
  if (::mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, "size=64k") != 0)
    GTEST_SKIP() << "this machine does not allow a small tmpfs mount";
  const fs::path target = mountPoint / "state.json";
  MUST(replaceFile(target, "old"));
  auto result = replaceFile(target, std::string(1 << 20, 'x'));
  ASSERT_TRUE(result.isError());
  EXPECT_EQ(result.error().stage, ReplaceStage::NotReplaced);
  EXPECT_EQ(result.error().error.code(), ENOSPC);
  EXPECT_EQ(MUST(readWholeFile(target)), "old");
  EXPECT_EQ(namesIn(mountPoint), std::vector<std::string>{"state.json"});
  ::umount(mountPoint.c_str());
}

}  // namespace
}  // namespace varnel::base
