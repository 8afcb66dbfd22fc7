// The node's own agent probes against the real CLI installed through agent-lab: two
// usage probes asked in a row run one after the other through the probe lane and the
// process spawner, and their answers are kept; the installed-version probe reads the
// version the CLI prints and a change of it is reported once.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>

#include "base/testing/temp_folder.h"
#include "node/kit/books/update_restart_watch.h"
#include "node/kit/agent/usage_refresh.h"
#include "platform/process/claude_command.h"
#include "platform/process/process_spawner.h"
#include "tests/e2e/agent_lab.h"

namespace varnel::kit {
namespace VARNEL_UNITY_ID {

namespace fs = std::filesystem;

std::string pinnedClaude() { return agentLab::installedClaude().string(); }

std::string pinnedVersion() {
  std::string version;
  FILE* file = std::fopen((std::string(VARNEL_AGENT_LAB_DIR) + "/claude-version").c_str(), "r");
  if (!file) return version;
  char buffer[64];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, file)) version.append(buffer, n);
  std::fclose(file);
  while (!version.empty() && (version.back() == '\n' || version.back() == ' ')) version.pop_back();
  return version;
}

// A clean agent home with an API key and no reachable model.
std::map<std::string, std::string> agentEnvironment(const fs::path& home) {
  return {{"PATH", "/usr/bin:/bin"},
          {"HOME", home.string()},
          {"ANTHROPIC_BASE_URL", "http://127.0.0.1:9"},
          {"ANTHROPIC_API_KEY", "sk-ant-api03-fakefakefakefakefakefakefakefake0000"},
          {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"}};
}

TEST(AgentProbesReal, UsageProbesRunOneAtATime) {
  const std::string claude = pinnedClaude();
  ASSERT_TRUE(fs::exists(claude)) << claude;
  test_support::TempFolder home("varnel-probe-home");
  auto spawner = platform::ProcessSpawner::create();
  ASSERT_TRUE(spawner.isOk());
  ProbeLane lane;
  const auto environment = agentEnvironment(home.path());
  UsageRefresh refresh;
  const base::Date now = base::Date::fromSecondsSince1970(1.8e9);
  ASSERT_TRUE(refresh.ask(0, now));
  const ProbeLane::Ticket first = lane.take();
  const ProbeLane::Ticket second = lane.take();
  std::mutex mutex;
  std::vector<int> pids;
  const auto started = [&](int pid) {
    std::lock_guard lock(mutex);
    pids.push_back(pid);
  };
  // The second is started first: it still waits for the first one.
  auto later = std::async(std::launch::async, [&] {
    return runUsageProbe(*spawner.value(), lane, second, claude, home.path().string(),
                         environment, started);
  });
  auto earlier = std::async(std::launch::async, [&] {
    return runUsageProbe(*spawner.value(), lane, first, claude, home.path().string(),
                         environment, started);
  });
  const std::optional<core::ClaudeProbe> one = earlier.get();
  const std::optional<core::ClaudeProbe> two = later.get();
  ASSERT_TRUE(one);
  ASSERT_TRUE(two);
  EXPECT_EQ(pids.size(), 2u);
  EXPECT_NE(std::find(one->slashCommands.begin(), one->slashCommands.end(), "usage"),
            one->slashCommands.end());
  const base::Uuid workspace = base::Uuid::random();
  // An API-key account has no plan limits: the "/usage" text reads as an empty report,
  // which still counts as a check.
  EXPECT_TRUE(refresh.probed(*one, workspace, now, "UTC"));
  EXPECT_EQ(refresh.commands.at(workspace), *one);
  EXPECT_EQ(refresh.checkedAt, now);
  EXPECT_TRUE(refresh.plan().isEmpty());
}

TEST(AgentProbesReal, VersionProbeReadsTheInstalledVersion) {
  const std::string claude = pinnedClaude();
  ASSERT_TRUE(fs::exists(claude)) << claude;
  test_support::TempFolder home("varnel-probe-home");
  auto spawner = platform::ProcessSpawner::create();
  ASSERT_TRUE(spawner.isOk());
  const auto run = platform::ClaudeCommand::runNow(*spawner.value(), claude, {"--version"},
                                                   std::nullopt, 20, agentEnvironment(home.path()),
                                                   std::nullopt, {});
  ASSERT_TRUE(run);
  const std::optional<std::string> version = ClaudeVersionCheck::parse(run->output);
  ASSERT_TRUE(version) << run->output;
  EXPECT_EQ(core::ClaudeUpdate::version(*version),
            core::ClaudeUpdate::version(pinnedVersion()));

  ClaudeVersionCheck check;
  check.version = "2.0.0 (Claude Code)";
  ASSERT_TRUE(check.begin(base::Date::fromSecondsSince1970(0)));
  EXPECT_EQ(check.finish(version), "설치된 Claude Code 버전이 바뀌었어요: 2.0.0 (Claude Code) → " +
                                       *version);
  // A session still running 2.0.0 now has an update pending under the new version.
  EXPECT_EQ(core::ClaudeUpdate::pendingKey("2.0.0", check.version, false), pinnedVersion());
}

}  // namespace
}  // namespace varnel::kit
