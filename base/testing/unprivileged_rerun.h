// Test support, for test programs only: runs one test of the running test program
// again in a child process as the unprivileged user 65534 and expects it to pass
// there. Root reads and writes every file, so a permission check run as root proves
// nothing; CI runs as root. Header-only, because it needs GoogleTest and nothing of
// it may reach a library.
//
// The rerun test guards itself with `isUnprivilegedRerun()` (skipping when run
// directly); the test that starts it calls `expectPassesUnprivileged`, which fails on
// a skip, so neither half can pass silently.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

extern "C" char** environ;

namespace varnel::test_support {

// Set in the environment of a test that runs again as the unprivileged user.
inline constexpr std::string_view kUnprivilegedRerunMark = "VARNEL_UNPRIVILEGED_RERUN";

inline bool isUnprivilegedRerun() {
  return std::getenv(std::string(kUnprivilegedRerunMark).c_str()) != nullptr;
}

inline std::string findSetpriv() {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "/usr/sbin:/usr/bin:/sbin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const std::string candidate = (dir.empty() ? std::string(".") : dir) + "/setpriv";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

// Whether others (the unprivileged user) can reach and run `file`. Root passes
// access() for everything, so the mode bits are read instead.
inline bool othersCanRun(const std::filesystem::path& file) {
  struct stat info {};
  const mode_t runnable = S_IROTH | S_IXOTH;
  if (::stat(file.c_str(), &info) != 0 || (info.st_mode & runnable) != runnable) return false;
  for (auto dir = file.parent_path(); !dir.empty(); dir = dir.parent_path()) {
    if (::stat(dir.c_str(), &info) != 0 || (info.st_mode & S_IXOTH) == 0) return false;
    if (dir == dir.root_path()) break;
  }
  return true;
}

// Runs `test` (a full GoogleTest name) of this binary as user and group 65534 and
// expects exactly that test to run and pass. `scratch` is a folder of the caller's
// own that the unprivileged user can reach; it becomes the child's temporary folder
// (and is opened to the child for writing), and a copy of this binary goes there when
// the unprivileged user cannot reach the original. `environment` adds entries
// ("NAME=value") to the child's environment; the output goes to `scratch` + ".log",
// which is removed afterwards.
inline void expectPassesUnprivileged(const std::string& test, const std::filesystem::path& scratch,
                                     const std::vector<std::string>& environment = {}) {
  namespace fs = std::filesystem;
  const std::string setpriv = findSetpriv();
  ASSERT_FALSE(setpriv.empty()) << "setpriv is needed to run " << test
                                << " as an unprivileged user under root";
  fs::path binary = fs::read_symlink("/proc/self/exe");
  fs::permissions(scratch, fs::perms::all);  // the child writes here
  for (fs::path dir = scratch.parent_path(); !dir.empty(); dir = dir.parent_path()) {
    struct stat info {};
    ASSERT_EQ(::stat(dir.c_str(), &info), 0);
    ASSERT_NE(info.st_mode & S_IXOTH, 0u) << dir << " is closed to the unprivileged user";
    if (dir == dir.root_path()) break;
  }
  if (!othersCanRun(binary)) {
    const fs::path copy = scratch / "test-binary";
    fs::copy_file(binary, copy, fs::copy_options::overwrite_existing);
    fs::permissions(copy, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    binary = copy;
  }

  // The child's own environment: no inherited test selection or report files (it
  // could not write them), the rerun mark and its temporary folder.
  std::vector<std::string> env;
  for (char** entry = environ; *entry; ++entry) {
    const std::string_view text = *entry;
    if (text.starts_with("GTEST_") || text.starts_with("TMPDIR=") ||
        text.starts_with(std::string(kUnprivilegedRerunMark) + "=")) {
      continue;
    }
    env.emplace_back(text);
  }
  env.push_back(std::string(kUnprivilegedRerunMark) + "=1");
  env.push_back("TMPDIR=" + scratch.string());
  env.insert(env.end(), environment.begin(), environment.end());
  std::vector<char*> envp;
  for (std::string& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);

  std::vector<std::string> args = {setpriv,          "--reuid=65534", "--regid=65534",
                                   "--clear-groups", binary.string(), "--gtest_filter=" + test};
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  // The child's output goes to a file this process owns, read back for the report.
  const fs::path log = scratch.string() + ".log";
  posix_spawn_file_actions_t actions;
  ASSERT_EQ(::posix_spawn_file_actions_init(&actions), 0);
  ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  pid_t child = 0;
  const int spawned =
      ::posix_spawn(&child, setpriv.c_str(), &actions, nullptr, argv.data(), envp.data());
  ::posix_spawn_file_actions_destroy(&actions);
  ASSERT_EQ(spawned, 0) << "could not start " << setpriv;
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);

  std::ifstream in(log);
  const std::string output((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  fs::remove(log);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
  // Exactly this test ran and passed; a skip or an empty filter is no pass.
  EXPECT_NE(output.find("[  PASSED  ] 1 test."), std::string::npos) << output;
  EXPECT_EQ(output.find("SKIPPED"), std::string::npos) << output;
}

}  // namespace varnel::test_support
