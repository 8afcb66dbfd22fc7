// The read-only file helper and the readers built on it, on files they cannot
// read. Root reads every file, so the denied cases run again in a child under
// the unprivileged user 65534 (setpriv), which must pass there.

#include "node/core/transcript/read_only_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "node/core/transcript/claude_session_record.h"
#include "node/core/transcript/transcript_search.h"
#include "node/core/transcript/transcript_tail.h"
#include "node/core/transcript/transcript_window.h"
#include "platform/process/testing/unprivileged_rerun.h"

namespace varnel::core {
namespace VARNEL_UNITY_ID {

namespace fs = std::filesystem;

using test_support::expectPassesUnprivileged;
using test_support::isUnprivilegedRerun;

// Environment variable through which the launching test tells its child where the prepared folder
// is.
constexpr std::string_view kFolderMark = "VARNEL_DENIED_FOLDER";

TEST(ReadOnlyFile, ReadsAtOffsetsAndReportsWhatFailed) {
  // The process id keeps test processes running at the same time out of each other's folder.
  const fs::path dir = fs::temp_directory_path() / ("varnel-rof-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // The temporary stream closes at the end of this statement, so the bytes are written before the
  // file is opened below.
  std::ofstream(dir / "f", std::ios::binary) << "0123456789";
  auto file = ReadOnlyFile::open((dir / "f").string());
  ASSERT_TRUE(file.isOk());
  EXPECT_EQ(file.value().stat().value().size, 10u);
  EXPECT_EQ(ReadOnlyFile::statPath((dir / "f").string()).value(), file.value().stat().value());
  // The "x" already in the string shows that reads append: 100 bytes asked for at offset 7 of 10
  // give 3, and the string becomes "x789".
  std::string out = "x";
  EXPECT_EQ(file.value().readAt(7, 100, out).value(), 3u);
  EXPECT_EQ(out, "x789");
  // A read past the end is a success with 0 bytes, not an error.
  EXPECT_EQ(file.value().readAt(50, 4, out).value(), 0u);
  EXPECT_EQ(out, "x789");
  auto missing = ReadOnlyFile::open((dir / "none").string());
  ASSERT_TRUE(missing.isError());
  EXPECT_EQ(missing.error().call(), "open");
  EXPECT_EQ(missing.error().code(), ENOENT);
  auto folder = ReadOnlyFile::open(dir.string());  // a folder opens, but reads fail
  ASSERT_TRUE(folder.isOk());
  EXPECT_EQ(folder.value().readAt(0, 4, out).error().code(), EISDIR);
  // A small file comes whole up to its cap; past it, missing or unreadable: nothing.
  EXPECT_EQ(ReadOnlyFile::readSmall((dir / "f").string(), 10), "0123456789");
  // With a cap of 9 the tenth byte arrives and puts the file over the limit; a truncated text is
  // never returned.
  EXPECT_EQ(ReadOnlyFile::readSmall((dir / "f").string(), 9), std::nullopt);
  EXPECT_EQ(ReadOnlyFile::readSmall((dir / "none").string(), 10), std::nullopt);
  EXPECT_EQ(ReadOnlyFile::readSmall(dir.string(), 10), std::nullopt);
  fs::remove_all(dir);
}

// Runs as the unprivileged user (see DeniedFilesAsUnprivilegedUser).
TEST(ReadOnlyFile, DeniedFilesGiveErrorsOrNothing) {
  // Both the rerun state and the folder are required, so an ordinary run of the test binary skips
  // this case. The name is copied to a std::string because getenv needs a terminated string.
  const char* folder = std::getenv(std::string(kFolderMark).c_str());
  if (!isUnprivilegedRerun() || !folder) {
    GTEST_SKIP() << "runs only inside DeniedFilesAsUnprivilegedUser";
  }
  // Root would pass the permission checks, and the refusals expected below would not happen.
  ASSERT_NE(::getuid(), 0u);
  const std::string denied = std::string(folder) + "/denied.jsonl";
  const auto open = ReadOnlyFile::open(denied);
  ASSERT_TRUE(open.isError());
  EXPECT_EQ(open.error().code(), EACCES);
  // The tail gives nothing and stays where it was.
  const TranscriptTail tail = TranscriptTail::open(denied, TranscriptTail::defaultInitialBytes);
  auto read = tail.readBytes(TranscriptTail::defaultInitialBytes);
  EXPECT_TRUE(read.lines.empty());
  EXPECT_EQ(read.tail, tail);
  EXPECT_EQ(TranscriptWindow::read(denied, std::nullopt, std::nullopt, 100).error().code(), EACCES);
  auto search = TranscriptSearch::create("hello");
  EXPECT_EQ(search->scan(denied, 4096, [] { return false; }, [](auto) {}).error().code(), EACCES);
  // The unreadable record is passed over, the readable one read.
  const auto records = ClaudeSessionRecords::readFolder(std::string(folder) + "/sessions");
  // 1.json is readable by its owner only and 2.json by others too, so just the record "open" can
  // come back.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].sessionID, "open");
}

TEST(ReadOnlyFile, DeniedFilesAsUnprivilegedUser) {
  // Without this skip the child could start a rerun of its own.
  if (isUnprivilegedRerun()) GTEST_SKIP() << "the rerun itself";
  std::string pattern = (fs::temp_directory_path() / "varnel-denied-XXXXXX").string();
  // mkdtemp writes the chosen name over the X's in place, so the path must be taken from `pattern`
  // after the call.
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const fs::path dir = pattern;
  // mkdtemp creates the folder for its owner alone. Others need read and execute here, or the
  // child would be stopped at the folder and never reach the file whose refusal is tested.
  fs::permissions(dir, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  std::ofstream(dir / "denied.jsonl") << R"({"type":"user","uuid":"u","message":{"content":"hello"}})" "\n";
  // Only the owner may read this file. The modes are set explicitly, so the umask of the run does
  // not decide the outcome.
  fs::permissions(dir / "denied.jsonl", fs::perms::owner_read | fs::perms::owner_write);
  fs::create_directories(dir / "sessions");
  fs::permissions(dir / "sessions", fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  std::ofstream(dir / "sessions" / "1.json") << R"({"pid":1,"sessionId":"closed"})";
  fs::permissions(dir / "sessions" / "1.json", fs::perms::owner_read | fs::perms::owner_write);
  std::ofstream(dir / "sessions" / "2.json") << R"({"pid":2,"sessionId":"open"})";
  fs::permissions(dir / "sessions" / "2.json", fs::perms::owner_read | fs::perms::others_read);

  // The child runs only the named test and finds the folder through the variable. Removal stays in
  // this process, since the child has no write permission on the folder.
  expectPassesUnprivileged("ReadOnlyFile.DeniedFilesGiveErrorsOrNothing", dir,
                           {std::string(kFolderMark) + "=" + dir.string()});
  fs::remove_all(dir);
}

}  // namespace
}  // namespace varnel::core
