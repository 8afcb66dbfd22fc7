/*
 * These tests drive WSLDistros through LocalWSL, which runs the info and find scripts as local
 * processes and answers listings with bytes set by the test. Time moves only through the `now`
 * passed in, so cache expiry is checked without waiting. The recorded calls tell a cached answer
 * from a fresh run. Each test builds its own WSLDistros, so no cached fact or failure carries over
 * to another.
 */
#include "node/kit/wsl/wsl_distros.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>

#include <fstream>

#include "base/testing/temp_folder.h"
#include "node/kit/wsl/wsl_test_runner.h"

namespace varnel::kit {
namespace VARNEL_UNITY_ID {

using test_support::LocalWSL;
using namespace std::chrono_literals;

// The runner returned by wsl.run() captures the address of `wsl`. As a fixture member it outlives
// the WSLDistros objects local to the test bodies.
class WSLDistrosTest : public ::testing::Test {
 protected:
  std::size_t callsNamed(std::string_view first, std::string_view second) {
    // The runner appends to `calls` under this same lock, so the count never reads the vector
    // during a change.
    std::lock_guard guard(wsl.lock);
    return std::count_if(wsl.calls.begin(), wsl.calls.end(), [&](const auto& call) {
      // Only the first two arguments are compared, so ("-d", "Ubuntu") counts the facts script and
      // the find script alike. The size check keeps call[1] in range.
      return call.size() > 1 && call[0] == first && call[1] == second;
    });
  }
  LocalWSL wsl;
  base::ManualClock clock;
};

// The facts script runs as it would inside a distribution: this machine's user, its
// passwd entry and no wslpath (so drive C: is at the default mount).
TEST_F(WSLDistrosTest, LearnsFactsByRunningTheScript) {
  WSLDistros distros(wsl.run(), std::nullopt, std::nullopt);
  const passwd* user = ::getpwuid(::geteuid());
  ASSERT_NE(user, nullptr);
  const auto info = distros.info("Debian", clock.steadyNow());
  ASSERT_TRUE(info);
  EXPECT_EQ(info->name, "Debian");
  EXPECT_EQ(info->home, user->pw_dir);
  EXPECT_EQ(info->shell.value_or(""), user->pw_shell);
  EXPECT_EQ(info->automount, "/mnt/");
  // A home of "/" is a case of its own because plain joining would expect "//.claude".
  EXPECT_EQ(info->claudeHome, std::string(user->pw_dir) == "/" ? "/.claude"
                                                                : std::string(user->pw_dir) + "/.claude");
  // Reads the cache without a run, which the call count at the end relies on.
  EXPECT_EQ(distros.cached("Debian"), info);
  EXPECT_EQ(distros.info("bad name", clock.steadyNow()), std::nullopt);
  EXPECT_EQ(wsl.callCount(), 1u);  // learned once, an invalid name never runs
}

TEST_F(WSLDistrosTest, CachesTheRunningListFor10Seconds) {
  // wsl.exe writes its listings in UTF-16LE with CRLF line ends, so the expected names also show
  // that the zero bytes and carriage returns are removed.
  wsl.listings["-l --running -q"] = LocalWSL::utf16le("Ubuntu\r\nDebian\r\n");
  WSLDistros distros(wsl.run(), std::nullopt, std::nullopt);
  EXPECT_EQ(distros.listed(), std::nullopt);
  const auto start = clock.steadyNow();
  EXPECT_EQ(distros.running(start), (std::vector<std::string>{"Ubuntu", "Debian"}));
  // At 9 s the list is under the 10 s limit and is reused. At exactly 10 s it no longer is, so the
  // second listing call appears.
  EXPECT_EQ(distros.running(start + 9s).size(), 2u);
  EXPECT_EQ(callsNamed("-l", "--running"), 1u);
  distros.running(start + 10s);
  EXPECT_EQ(callsNamed("-l", "--running"), 2u);
}

TEST_F(WSLDistrosTest, AFailedDistributionRestsFor30Seconds) {
  // The runner answers status 1 for a name in `missing`, which learn() records as a failure.
  wsl.missing.insert("Gone");
  WSLDistros distros(wsl.run(), std::nullopt, std::nullopt);
  const auto start = clock.steadyNow();
  EXPECT_EQ(distros.info("Gone", start), std::nullopt);
  // 10 s after the failure is inside the 30 s rest, so the call count stays at 1; at 31 s the
  // script is tried again and the count becomes 2.
  EXPECT_EQ(distros.info("Gone", start + 10s), std::nullopt);
  EXPECT_EQ(callsNamed("-d", "Gone"), 1u);
  EXPECT_EQ(distros.info("Gone", start + 31s), std::nullopt);
  EXPECT_EQ(callsNamed("-d", "Gone"), 2u);
}

TEST_F(WSLDistrosTest, ClaudeHomeOverride) {
  for (const auto& [value, absolute] : {std::pair{"/cfg", true}, std::pair{"cfg", false}}) {
    SCOPED_TRACE(value);
    WSLDistros distros(wsl.run(), std::string(value), std::nullopt);
    const auto info = distros.info("Debian", clock.steadyNow());
    ASSERT_TRUE(info);
    // One comparison covers both cases: the absolute "/cfg" must be used as given, and the
    // relative "cfg" must not turn into "/cfg".
    EXPECT_EQ(info->claudeHome == "/cfg", absolute);
  }
}

// The find script runs here against a fake agent program: the default distribution is
// asked first, docker-desktop never.
TEST_F(WSLDistrosTest, FindsTheAgentInTheDefaultDistributionFirst) {
  test_support::TempFolder folder("varnel-wsl-find");
  const auto claude = folder.path() / "claude";
  {
    // The inner block closes the stream before the program is run: the text must be flushed, and
    // Linux can refuse to execute a file that is still open for writing.
    std::ofstream out(claude);
    // The extra "second" line checks that only the first line becomes the version. The sign-in
    // JSON is broken by a CRLF to check that it still parses.
    out << "#!/bin/sh\n"
           "case \"$1\" in\n"
           "  --version) echo '2.0.1 (Claude Code)'; echo second ;;\n"
           "  auth) printf '{\"loggedIn\": true,\\r\\n \"email\": \"me@example.com\"}\\n' ;;\n"
           "esac\n";
  }
  ::chmod(claude.c_str(), 0755);
  // The asterisk marks Ubuntu as the default although it is stopped, so it goes ahead of
  // Docker-Desktop-Data, which the running list names first.
  wsl.listings["-l -v"] = LocalWSL::utf16le(
      "  NAME             STATE    VERSION\r\n* Ubuntu   Stopped  2\r\n"
      "  docker-desktop   Running  2\r\n");
  wsl.listings["-l --running -q"] = LocalWSL::utf16le("Docker-Desktop-Data\r\nUbuntu\r\n");
  WSLDistros distros(wsl.run(), std::nullopt, claude.string());
  const auto found = distros.findClaude(clock.steadyNow());
  ASSERT_TRUE(found);
  EXPECT_EQ(found->distro, "Ubuntu");
  EXPECT_EQ(found->path, claude.string());
  EXPECT_EQ(found->version, "2.0.1 (Claude Code)");
  ASSERT_TRUE(found->auth);
  EXPECT_EQ(found->auth->email, "me@example.com");
  EXPECT_EQ(callsNamed("-d", "Docker-Desktop-Data"), 0u);
}

TEST_F(WSLDistrosTest, NoAgentWhenNoCandidateIsExecutable) {
  // No "-l -v" answer is set, so that query fails with status 1 and the search relies on the
  // running list alone. The listing is plain ASCII here, which the parser must accept too.
  wsl.listings["-l --running -q"] = "Ubuntu\n";
  WSLDistros distros(wsl.run(), std::nullopt, "/nonexistent/claude");
  EXPECT_EQ(distros.findClaude(clock.steadyNow()), std::nullopt);
  EXPECT_EQ(callsNamed("-d", "Ubuntu"), 2u);  // facts, then the search (exit 3)
}

// There is no wsl.exe on Linux: the node's object has no runner and every query fails.
TEST(WSLDistros, SystemObjectHasNoRunner) {
  base::ManualClock clock;
  auto distros = WSLDistros::system({{"VARNEL_WSL_CLAUDE", "/opt/claude"}});
  EXPECT_EQ(distros->claudeOverride(), "/opt/claude");
  EXPECT_EQ(distros->claudeHomeOverride(), std::nullopt);
  EXPECT_TRUE(distros->running(clock.steadyNow()).empty());
  // The failed listing above was stored as an empty list, so listed() now holds a value instead of
  // nothing.
  EXPECT_EQ(distros->listed(), std::vector<std::string>{});
  EXPECT_EQ(distros->info("Ubuntu", clock.steadyNow()), std::nullopt);
  EXPECT_EQ(distros->findClaude(clock.steadyNow()), std::nullopt);
  EXPECT_EQ(WSLDistros::executable({{"systemroot", "D:\\Win"}}), "D:\\Win\\System32\\wsl.exe");
  EXPECT_EQ(WSLDistros::executable({}), "C:\\Windows\\System32\\wsl.exe");
}

}  // namespace VARNEL_UNITY_ID
}  // namespace varnel::kit
