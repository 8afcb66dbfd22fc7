// The usage probe and the sign-in status run against the real agent CLI (an
// API-key account, no model needed): their arguments are accepted and their
// output is read.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "node/core/launch/claude_setup.h"
#include "node/core/launch/usage_probe.h"
#include "tests/e2e/agent_lab.h"

namespace varnel::core {
namespace VARNEL_UNITY_ID {

namespace fs = std::filesystem;

std::string readAll(int fd) {
  std::string out;
  char buffer[8192];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(n));
  return out;
}

struct AgentRun {
  std::string output;
  int exitCode = -1;
};

// Runs the installed agent with the arguments in a fresh home folder.
AgentRun runClaude(const std::vector<std::string>& arguments, bool withKey) {
  const std::string claude = agentLab::installedClaude().string();
  if (!fs::exists(claude)) return {};
  char pattern[] = "/tmp/varnel-probe-XXXXXX";
  if (!mkdtemp(pattern)) return {};
  const fs::path home = pattern;
  int out[2];
  if (pipe(out) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    close(out[0]);
    const int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 2);
    if (chdir(home.c_str()) != 0) _exit(126);
    clearenv();
    setenv("PATH", "/usr/bin:/bin", 1);
    setenv("HOME", home.c_str(), 1);
    // No model is needed; an unreachable one makes sure nothing is asked.
    setenv("ANTHROPIC_BASE_URL", "http://127.0.0.1:9", 1);
    if (withKey)
      setenv("ANTHROPIC_API_KEY", "sk-ant-api03-fakefakefakefakefakefakefakefake0000", 1);
    setenv("CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1", 1);
    std::vector<std::string> argv = {claude};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::vector<char*> raw;
    for (std::string& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    execv(raw[0], raw.data());
    _exit(127);
  }
  close(out[1]);
  AgentRun run;
  run.output = readAll(out[0]);
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  fs::remove_all(home);
  run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

TEST(UsageProbeReal, ReadsWhatTheAgentPrints) {
  const AgentRun run =
      runClaude({ClaudeProbe::kArguments.begin(), ClaudeProbe::kArguments.end()}, true);
  const std::string& output = run.output;
  EXPECT_EQ(run.exitCode, 0) << output.substr(0, 2000);

  const ClaudeProbe probe = ClaudeProbe::parse(output);
  // The start-up record: commands (internal ones left out), skills, model.
  EXPECT_NE(std::find(probe.slashCommands.begin(), probe.slashCommands.end(), "usage"),
            probe.slashCommands.end());
  EXPECT_NE(std::find(probe.slashCommands.begin(), probe.slashCommands.end(), "model"),
            probe.slashCommands.end());
  for (const std::string& command : probe.slashCommands) EXPECT_NE(command.rfind("__", 0), 0u);
  EXPECT_FALSE(probe.skills.empty());
  EXPECT_TRUE(probe.model && !probe.model->empty());
  // An API-key account has no plan limits: "/usage" prints its cost summary, which
  // reads as a report without entries (the node then shows no plan usage).
  ASSERT_TRUE(probe.resultText) << output.substr(0, 2000);
  const auto usage = probe.usage(base::Date::fromSecondsSince1970(1.8e9), "UTC");
  ASSERT_TRUE(usage);
  EXPECT_TRUE(usage->entries.empty());
  EXPECT_TRUE(PlanUsage::combine(std::nullopt, usage, std::nullopt).isEmpty());
}

TEST(ClaudeAuthStatusReal, SignedInAndSignedOut) {
  const std::vector<std::string> arguments(ClaudeSetups::kAuthStatusArguments.begin(),
                                           ClaudeSetups::kAuthStatusArguments.end());
  const AgentRun in = runClaude(arguments, true);
  EXPECT_EQ(in.exitCode, 0);
  const auto signedIn = ClaudeAuthStatus::parse(in.output);
  ASSERT_TRUE(signedIn) << in.output;
  EXPECT_TRUE(signedIn->loggedIn);
  EXPECT_EQ(ClaudeSetups::evaluate("claude", signedIn), ClaudeSetup::Ready);
  // Signed out, the agent exits with 1 and still prints the status.
  const AgentRun out = runClaude(arguments, false);
  EXPECT_EQ(out.exitCode, 1);
  const auto signedOut = ClaudeAuthStatus::parse(out.output);
  ASSERT_TRUE(signedOut) << out.output;
  EXPECT_FALSE(signedOut->loggedIn);
  EXPECT_EQ(ClaudeSetups::evaluate("claude", signedOut), ClaudeSetup::NotLoggedIn);
}

}  // namespace
}  // namespace varnel::core
