// Test support, for test programs only: runs one test of the running test program
// again in a child process as the unprivileged user 65534 and expects it to pass
// there. Root reads and writes every file, so a permission check run as root proves
// nothing; CI runs as root. Header-only, because it needs GoogleTest and nothing of
// it may reach a library. The child is started the way the node starts its own,
// through a spawner (so in a process group of its own, with no stray descriptors),
// and its output is collected in memory for the report.
//
// The rerun test guards itself with `isUnprivilegedRerun()` (skipping when run
// directly); the test that starts it calls `expectPassesUnprivileged`, which fails on
// a skip, so neither half can pass silently.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process/child_launch.h"
#include "platform/process/process_spawner.h"

extern "C" char** environ;

namespace varnel::test_support {

// Set in the environment of a test that runs again as the unprivileged user.
inline constexpr std::string_view kUnprivilegedRerunMark = "VARNEL_UNPRIVILEGED_RERUN";

inline bool isUnprivilegedRerun() {
  return std::getenv(std::string(kUnprivilegedRerunMark).c_str()) != nullptr;
}

// Empty when setpriv is on no folder of $PATH (or of the usual ones, with no $PATH).
inline std::string findSetpriv() {
  const char* path = std::getenv("PATH");
  return platform::findExecutable("setpriv", path ? path : "/usr/sbin:/usr/bin:/sbin:/bin")
      .value_or("");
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

// This process's environment for a rerun of one of its tests: without inherited test
// selections or report files (the child could not write them) and without the entries that
// begin with one of `dropped`.
inline std::vector<std::string> rerunEnvironment(std::initializer_list<std::string_view> dropped = {}) {
  std::vector<std::string> env;
  for (char** entry = environ; *entry; ++entry) {
    const std::string_view text = *entry;
    if (text.starts_with("GTEST_") ||
        std::any_of(dropped.begin(), dropped.end(), [&](std::string_view p) { return text.starts_with(p); }))
      continue;
    env.emplace_back(text);
  }
  return env;
}

// The environment of the unprivileged rerun: `rerunEnvironment` without a temporary folder
// or an earlier mark, then the mark, `scratch` as the temporary folder and the caller's
// `extra` entries.
inline std::vector<std::string> unprivilegedRerunEnvironment(
    const std::filesystem::path& scratch, const std::vector<std::string>& extra) {
  const std::string mark = std::string(kUnprivilegedRerunMark) + "=";
  std::vector<std::string> env = rerunEnvironment({"TMPDIR=", mark});
  env.push_back(std::string(kUnprivilegedRerunMark) + "=1");
  env.push_back("TMPDIR=" + scratch.string());
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// Runs `program` with `arguments` (a launcher, then this binary with a filter of one test)
// and `environment`, and expects exactly that one test to run and pass there: exit 0, one
// test passed, none skipped (a skip or an empty filter is no pass).
inline void expectRerunPasses(const std::string& program, std::vector<std::string> arguments,
                              std::vector<std::string> environment) {
  // Declared before the child: a child still running when an assertion leaves early is
  // handed to the spawner, which kills and reaps it when it goes.
  auto spawner = platform::ProcessSpawner::create();
  ASSERT_TRUE(spawner.isOk()) << spawner.error().text();
  auto child = spawner.value()->launch({.program = program,
                                        .arguments = std::move(arguments),
                                        .environment = std::move(environment),
                                        .output = platform::StreamMode::Pipe,
                                        .errorToOutput = true});
  ASSERT_TRUE(child.isOk()) << "could not start " << program << ": " << child.error().text();
  auto done = platform::ChildLaunch::finish(child.value(), {.reading = child.value().takeOutput()});
  ASSERT_TRUE(done.isOk()) << done.error().text();

  const std::string& output = done.value().output;
  EXPECT_EQ(done.value().status(), 0) << "exit code, or 128 + the signal that ended it\n" << output;
  EXPECT_NE(output.find("[  PASSED  ] 1 test."), std::string::npos) << output;
  EXPECT_EQ(output.find("SKIPPED"), std::string::npos) << output;
}

// Runs `test` (a full GoogleTest name) of this binary as user and group 65534 and
// expects exactly that test to run and pass. `scratch` is a folder of the caller's
// own that the unprivileged user can reach; it becomes the child's temporary folder
// (and is opened to the child for writing), and a copy of this binary goes there when
// the unprivileged user cannot reach the original. `environment` adds entries
// ("NAME=value") to the child's environment.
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

  expectRerunPasses(setpriv,
                    {"--reuid=65534", "--regid=65534", "--clear-groups", binary.string(),
                     "--gtest_filter=" + test},
                    unprivilegedRerunEnvironment(scratch, environment));
}

}  // namespace varnel::test_support
