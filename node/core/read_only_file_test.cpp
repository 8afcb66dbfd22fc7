// The read-only file helper and the readers built on it, on files they cannot
// read. Root reads every file, so the denied cases run again in a child under
// the unprivileged user 65534 (setpriv), which must pass there.

#include "node/core/read_only_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "node/core/claude_session_record.h"
#include "node/core/transcript_search.h"
#include "node/core/transcript_tail.h"
#include "node/core/transcript_window.h"

extern "C" char** environ;

namespace varnel::core {
namespace VARNEL_UNITY_ID {

namespace fs = std::filesystem;

// Set for the child: the first marks the rerun, the second names the folder with the prepared
// files. Without both, the denied test skips itself.
constexpr std::string_view kRerunMark = "VARNEL_UNPRIVILEGED_RERUN";
constexpr std::string_view kFolderMark = "VARNEL_DENIED_FOLDER";

TEST(ReadOnlyFile, ReadsAtOffsetsAndReportsWhatFailed) {
  const fs::path dir = fs::temp_directory_path() / ("varnel-rof-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "f", std::ios::binary) << "0123456789";
  auto file = ReadOnlyFile::open((dir / "f").string());
  ASSERT_TRUE(file.isOk());
  EXPECT_EQ(file.value().stat().value().size, 10u);
  // Both ways of asking must give the same size, device and inode, so an open file can be compared
  // with what its path names now.
  EXPECT_EQ(ReadOnlyFile::statPath((dir / "f").string()).value(), file.value().stat().value());
  std::string out = "x";
  // Asks for 100 bytes at offset 7 of 10: the 3 that are left go after the x.
  EXPECT_EQ(file.value().readAt(7, 100, out).value(), 3u);
  EXPECT_EQ(out, "x789");
  // Reading past the end is no error: it gives 0 bytes and leaves out unchanged.
  EXPECT_EQ(file.value().readAt(50, 4, out).value(), 0u);
  EXPECT_EQ(out, "x789");
  auto missing = ReadOnlyFile::open((dir / "none").string());
  ASSERT_TRUE(missing.isError());
  EXPECT_EQ(missing.error().call(), "open");
  EXPECT_EQ(missing.error().code(), ENOENT);
  auto folder = ReadOnlyFile::open(dir.string());  // a folder opens, but reads fail
  ASSERT_TRUE(folder.isOk());
  EXPECT_EQ(folder.value().readAt(0, 4, out).error().code(), EISDIR);
  fs::remove_all(dir);
}

// Runs as the unprivileged user (see DeniedFilesAsUnprivilegedUser).
TEST(ReadOnlyFile, DeniedFilesGiveErrorsOrNothing) {
  const char* folder = std::getenv(std::string(kFolderMark).c_str());
  if (!std::getenv(std::string(kRerunMark).c_str()) || !folder) {
    GTEST_SKIP() << "runs only inside DeniedFilesAsUnprivilegedUser";
  }
  // As root the denied file would open, so a user switch without effect must fail here first.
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
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].sessionID, "open");
}

// Looks in fixed folders and not in PATH; an empty result means no executable setpriv was found
// there.
std::string findSetpriv() {
  for (const char* dir : {"/usr/bin", "/usr/sbin", "/bin", "/sbin"}) {
    const std::string candidate = std::string(dir) + "/setpriv";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

// Prepares readable and denied files, copies the test binary beside them, then starts the copy
// through setpriv as user 65534 with a filter for the one denied test. The child's output and exit
// status decide the result.
TEST(ReadOnlyFile, DeniedFilesAsUnprivilegedUser) {
  // The child has the mark set, so it can't start another child.
  if (std::getenv(std::string(kRerunMark).c_str())) GTEST_SKIP() << "the rerun itself";
  const std::string setpriv = findSetpriv();
  ASSERT_FALSE(setpriv.empty()) << "setpriv is needed to check denied files under root";
  std::string pattern = (fs::temp_directory_path() / "varnel-denied-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const fs::path dir = pattern;
  // mkdtemp makes a folder for its owner alone; the child reaches it through the bits for others.
  fs::permissions(dir, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  std::ofstream(dir / "denied.jsonl") << R"({"type":"user","uuid":"u","message":{"content":"hello"}})" "\n";
  // No bits for others: this file and 1.json are the ones the child must fail to read.
  fs::permissions(dir / "denied.jsonl", fs::perms::owner_read | fs::perms::owner_write);
  fs::create_directories(dir / "sessions");
  fs::permissions(dir / "sessions", fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  std::ofstream(dir / "sessions" / "1.json") << R"({"pid":1,"sessionId":"closed"})";
  fs::permissions(dir / "sessions" / "1.json", fs::perms::owner_read | fs::perms::owner_write);
  std::ofstream(dir / "sessions" / "2.json") << R"({"pid":2,"sessionId":"open"})";
  fs::permissions(dir / "sessions" / "2.json", fs::perms::owner_read | fs::perms::others_read);

  // On Linux this link names the running program.
  fs::path binary = fs::read_symlink("/proc/self/exe");
  const fs::path copy = dir / "test-binary";  // reachable by the unprivileged user
  fs::copy_file(binary, copy);
  fs::permissions(copy, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  // Opening a file needs search permission on each folder above it, so a closed parent would give
  // EACCES for the wrong reason.
  for (fs::path up = dir.parent_path(); !up.empty(); up = up.parent_path()) {
    struct stat info {};
    ASSERT_EQ(::stat(up.c_str(), &info), 0);
    ASSERT_NE(info.st_mode & S_IXOTH, 0u) << up << " is closed to the unprivileged user";
    // The parent of the root is the root itself, so the loop needs its own way out.
    if (up == up.root_path()) break;
  }

  std::vector<std::string> env;
  for (char** entry = environ; *entry; ++entry) {
    const std::string_view text = *entry;
    // Inherited GTEST_ settings could change the child's filter, sharding or report, and TMPDIR
    // gets a new value below.
    if (!text.starts_with("GTEST_") && !text.starts_with("TMPDIR=")) env.emplace_back(text);
  }
  env.push_back(std::string(kRerunMark) + "=1");
  env.push_back(std::string(kFolderMark) + "=" + dir.string());
  env.push_back("TMPDIR=" + dir.string());
  std::vector<char*> envp;
  // envp points into the strings of env, so env must not change until the spawn.
  for (std::string& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);
  // Clearing the groups matters too: a group kept from the parent could grant access that the bits
  // for others do not.
  std::vector<std::string> args = {setpriv, "--reuid=65534", "--regid=65534", "--clear-groups",
                                   copy.string(),
                                   "--gtest_filter=ReadOnlyFile.DeniedFilesGiveErrorsOrNothing"};
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const fs::path log = dir.string() + ".log";
  // The file actions open the log before setpriv starts and changes the user, so mode 0600 does
  // not stop the child from writing to it.
  posix_spawn_file_actions_t actions;
  ASSERT_EQ(::posix_spawn_file_actions_init(&actions), 0);
  ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  pid_t child = 0;
  const int spawned = ::posix_spawn(&child, setpriv.c_str(), &actions, nullptr, argv.data(), envp.data());
  ::posix_spawn_file_actions_destroy(&actions);
  ASSERT_EQ(spawned, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  std::ifstream in(log);
  const std::string output((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
  // Exit status 0 is not enough: a filter that matches nothing can also end with 0, and so does a
  // skipped test.
  EXPECT_NE(output.find("[  PASSED  ] 1 test."), std::string::npos) << output;
  EXPECT_EQ(output.find("SKIPPED"), std::string::npos) << output;
  fs::remove_all(dir);
  fs::remove(log);
}

}  // namespace
}  // namespace varnel::core
