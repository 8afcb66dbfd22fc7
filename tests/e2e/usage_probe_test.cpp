// The usage probe run against the real agent CLI (agent-lab's scripted model,
// an API-key account): its arguments are accepted and its output is read.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "node/core/usage_probe.h"

namespace varnel::core {
namespace {

namespace fs = std::filesystem;

std::string readAll(int fd) {
  std::string out;
  char buffer[8192];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(n));
  return out;
}

TEST(UsageProbeReal, ReadsWhatTheAgentPrints) {
  std::string claude;
  {
    FILE* pipe = popen((std::string(VARNEL_AGENT_LAB_DIR) + "/install-claude 2>/dev/null").c_str(), "r");
    ASSERT_TRUE(pipe);
    char buffer[4096];
    while (std::size_t n = fread(buffer, 1, sizeof buffer, pipe)) claude.append(buffer, n);
    pclose(pipe);
    while (!claude.empty() && claude.back() == '\n') claude.pop_back();
    if (auto nl = claude.rfind('\n'); nl != std::string::npos) claude = claude.substr(nl + 1);
  }
  ASSERT_TRUE(fs::exists(claude)) << claude;
  char pattern[] = "/tmp/varnel-probe-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const fs::path home = pattern;

  int out[2];
  ASSERT_EQ(pipe(out), 0);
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
    // No model is needed for "/usage"; an unreachable one makes sure nothing is asked.
    setenv("ANTHROPIC_BASE_URL", "http://127.0.0.1:9", 1);
    setenv("ANTHROPIC_API_KEY", "sk-ant-api03-fakefakefakefakefakefakefakefake0000", 1);
    setenv("CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1", 1);
    std::vector<std::string> argv = {claude};
    for (std::string_view a : ClaudeProbe::kArguments) argv.emplace_back(a);
    std::vector<char*> raw;
    for (std::string& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    execv(raw[0], raw.data());
    _exit(127);
  }
  close(out[1]);
  const std::string output = readAll(out[0]);
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  fs::remove_all(home);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output.substr(0, 2000);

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

}  // namespace
}  // namespace varnel::core
