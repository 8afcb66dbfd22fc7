#include "node/core/launch/wsl_launch.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/text/grapheme.h"

namespace varnel::core {
namespace VARNEL_UNITY_ID {

namespace fs = std::filesystem;

TEST(WSLLaunch, ScriptPiecesHaveTheirFixedLengths) {
  EXPECT_EQ(WSLLaunch::kClaudeCandidates.size(), 89u);
  EXPECT_EQ(base::text::graphemeCount(WSLLaunch::kNotFoundMessage), 51u);
  const std::string search = WSLLaunch::claudeScript(std::nullopt);
  const std::string expected =
      std::string("for c in ") + std::string(WSLLaunch::kClaudeCandidates) +
      R"(; do case "$c" in /*) [ -x "$c" ] && exec "$c" "$@" ;; esac; done; )" + "echo '" +
      std::string(WSLLaunch::kNotFoundMessage) + "' >&2; exit 127";
  EXPECT_EQ(search, expected);
  EXPECT_EQ(WSLLaunch::claudeScript("/opt/it's/claude"), R"(exec '/opt/it'\''s/claude' "$@")");
}

TEST(WSLLaunch, ChoosesTheLoginShell) {
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {"/bin/zsh", "/bin/zsh"},       {"/usr/bin/zsh", "/usr/bin/zsh"},
      {"/bin/dash/", "/bin/dash/"},   {"ZSH", "/bin/bash"},
      {"zsh", "/bin/bash"},           {"/opt/fish/bin/fish", "/bin/bash"},
      {std::nullopt, "/bin/bash"},    {"/", "/bin/bash"},
      {"/usr/bin/Bash", "/bin/bash"},
  };
  for (const auto& [shell, expected] : cases) {
    SCOPED_TRACE(shell.value_or("(none)"));
    EXPECT_EQ(WSLLaunch::loginShell(shell), expected);
  }
}

TEST(WSLLaunch, ArgumentLists) {
  EXPECT_EQ(WSLLaunch::shellArguments("Ubuntu", "/home/me"),
            (std::vector<std::string>{"-d", "Ubuntu", "--cd", "/home/me"}));
  EXPECT_EQ(
      WSLLaunch::claudeArguments("Ubuntu", "/w", "/usr/bin/fish", "/x/claude", {"--resume", "a b"}),
      (std::vector<std::string>{"-d", "Ubuntu", "--cd", "/w", "--exec", "/bin/bash", "-lic",
                                R"(exec '/x/claude' "$@")", "claude", "--resume", "a b"}));
}

TEST(WSLLaunch, ExtendsWSLENV) {
  using Env = std::map<std::string, std::string>;
  struct Case {
    const char* name;
    Env env;
    std::vector<std::string> passing;
    Env expected;
  };
  const Case cases[] = {
      {"same key, flags kept",
       {{"Wslenv", "PATH/l"}, {"X", "1"}},
       {"VARNEL_TOKEN", "PATH"},
       {{"Wslenv", "PATH/l:VARNEL_TOKEN"}, {"X", "1"}}},
      {"absent becomes empty", {}, {}, {{"WSLENV", ""}}},
      {"empty entries go", {{"WSLENV", "::A::"}}, {"B", "B"}, {{"WSLENV", "A:B"}}},
      {"case of names counts", {{"WSLENV", "path"}}, {"PATH"}, {{"WSLENV", "path:PATH"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(WSLLaunch::environment(c.env, c.passing), c.expected);
  }
}

// The login-shell script really runs under the POSIX shells a distribution has:
// a fake agent records how it was started.
class WSLLaunchScript : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/varnel-wsl-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    home_ = pattern;
  }
  void TearDown() override { fs::remove_all(home_); }

  void writeFakeClaude(const fs::path& where) {
    fs::create_directories(where.parent_path());
    std::ofstream(where) << "#!/bin/sh\nprintf '%s|' \"$0\" \"$@\" > \"$HOME/ran\"\n";
    fs::permissions(where, fs::perms::owner_all);
  }

  // Runs `shell -lic script claude args...` with HOME and a bare PATH; returns the
  // exit status and fills stderr.
  int run(const std::optional<std::string>& claudePath, std::string& errors) {
    const std::vector<std::string> wsl =
        WSLLaunch::claudeArguments("Ubuntu", home_.string(), std::string("/bin/") + GetParam(),
                                   claudePath, {"--model", "it's x"});
    // wsl.exe would run: <shell> -lic <script> claude <args...> in the folder.
    const auto exec = std::find(wsl.begin(), wsl.end(), "--exec");
    std::vector<std::string> argv(exec + 1, wsl.end());
    const fs::path errFile = home_ / "stderr";
    const pid_t pid = fork();
    if (pid == 0) {
      FILE* err = std::freopen(errFile.c_str(), "w", stderr);
      (void)err;
      FILE* in = std::freopen("/dev/null", "r", stdin);
      (void)in;
      setenv("HOME", home_.c_str(), 1);
      setenv("PATH", "/usr/bin:/bin", 1);
      unsetenv("ENV");
      std::vector<char*> raw;
      for (std::string& a : argv) raw.push_back(a.data());
      raw.push_back(nullptr);
      execv(raw[0], raw.data());
      _exit(126);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    std::ifstream file(errFile);
    std::stringstream text;
    text << file.rdbuf();
    errors = text.str();
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::string ran() {
    std::ifstream file(home_ / "ran");
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
  }

  fs::path home_;
};

TEST_P(WSLLaunchScript, FindsTheAgentInTheHomeFolder) {
  writeFakeClaude(home_ / ".local/bin/claude");
  std::string errors;
  EXPECT_EQ(run(std::nullopt, errors), 0) << errors;
  EXPECT_EQ(ran(), (home_ / ".local/bin/claude").string() + "|--model|it's x|");
}

TEST_P(WSLLaunchScript, FallsBackToTheOldInstallPlace) {
  writeFakeClaude(home_ / ".claude/local/claude");
  std::string errors;
  EXPECT_EQ(run(std::nullopt, errors), 0) << errors;
  EXPECT_EQ(ran(), (home_ / ".claude/local/claude").string() + "|--model|it's x|");
}

TEST_P(WSLLaunchScript, StartsAKnownPathDirectly) {
  const fs::path odd = home_ / "it's here" / "claude";
  writeFakeClaude(odd);
  std::string errors;
  EXPECT_EQ(run(odd.string(), errors), 0) << errors;
  EXPECT_EQ(ran(), odd.string() + "|--model|it's x|");
}

TEST_P(WSLLaunchScript, ExitsWith127WhenNothingIsFound) {
  // A non-executable file is no agent.
  fs::create_directories(home_ / ".local/bin");
  std::ofstream(home_ / ".local/bin/claude") << "not a program\n";
  std::string errors;
  EXPECT_EQ(run(std::nullopt, errors), 127);
  EXPECT_NE(errors.find(WSLLaunch::kNotFoundMessage), std::string::npos) << errors;
  EXPECT_EQ(ran(), "");
}

INSTANTIATE_TEST_SUITE_P(Shells, WSLLaunchScript, ::testing::Values("bash", "dash"));

}  // namespace
}  // namespace varnel::core
