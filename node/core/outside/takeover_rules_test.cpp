#include "node/core/outside/takeover_rules.h"

#include <gtest/gtest.h>

#include <map>

#include "base/testing/temp_folder.h"

namespace VARNEL_UNITY_ID {

using varnel::base::Date;
using varnel::core::ClaudeProcessControl;
using varnel::core::ClaudeProcessFacts;
using varnel::core::ClaudeSessionRecord;
using varnel::core::ClaudeStopStep;
using varnel::core::TakeoverLookup;
using varnel::core::TakeoverNotRunning;
using varnel::core::TakeoverRefused;
using varnel::core::TakeoverTarget;
namespace TakeoverRules = varnel::core::TakeoverRules;

constexpr const char* kKey = "1f0c2e3a-4b5c-4d6e-8f70-8192a3b4c5d6";

// The processes of one agent home as a table: the rules only read it.
struct TableControl final : ClaudeProcessControl {
  std::vector<ClaudeSessionRecord> table;
  std::map<std::int32_t, ClaudeProcessFacts> processes;  // live ones
  std::set<std::string> unrecorded;

  std::vector<ClaudeSessionRecord> records(const std::string&) const override { return table; }
  std::optional<ClaudeProcessFacts> facts(std::int32_t pid) const override {
    auto found = processes.find(pid);
    if (found == processes.end()) return std::nullopt;
    return found->second;
  }
  bool isAlive(std::int32_t pid) const override { return processes.count(pid) > 0; }
  bool send(ClaudeStopStep, const ClaudeSessionRecord&, const ClaudeProcessFacts&) const override {
    return false;
  }
  std::set<std::string> unrecordedSessions(const std::optional<std::string>&,
                                           const std::set<std::int32_t>&) const override {
    return unrecorded;
  }
};

ClaudeSessionRecord record(std::int32_t pid, std::string id) {
  return {.pid = pid, .sessionID = std::move(id), .interactive = true,
          .processStartTicks = 1000};
}

ClaudeProcessFacts agentFacts(std::uint64_t ticks = 1000) {
  return {.arguments = {"/home/u/.local/bin/claude"}, .cwd = std::nullopt, .startedAt = std::nullopt,
          .startTicks = ticks};
}

const auto utc = [](Date) -> std::int64_t { return 0; };

TEST(TakeoverRules, Lookup) {
  struct Case {
    const char* name;
    std::vector<ClaudeSessionRecord> table;
    std::map<std::int32_t, ClaudeProcessFacts> processes;
    std::set<std::string> unrecorded;
    TakeoverLookup want;
  };
  const auto one = record(10, "1F0C2E3A-4B5C-4D6E-8F70-8192A3B4C5D6");
  const std::vector<Case> cases = {
      {"nothing runs it", {record(11, "other")}, {{11, agentFacts()}}, {}, TakeoverNotRunning{}},
      {"runs without a record", {}, {}, {kKey}, TakeoverRefused{std::string(TakeoverRules::kUncertainMatch)}},
      {"matched in any case", {one}, {{10, agentFacts()}}, {}, TakeoverTarget{one, agentFacts()}},
      {"two processes", {one, record(12, kKey)}, {{10, agentFacts()}, {12, agentFacts()}}, {},
       TakeoverRefused{std::string(TakeoverRules::kTwoOrMore)}},
      {"ended meanwhile", {one}, {}, {}, TakeoverNotRunning{}},
      {"pid reused by another process", {one}, {{10, agentFacts(1001)}}, {},
       TakeoverRefused{std::string(TakeoverRules::kUncertainMatch)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TableControl control;
    control.table = c.table;
    control.processes = c.processes;
    control.unrecorded = c.unrecorded;
    EXPECT_EQ(TakeoverRules::lookup(kKey, control, "/s", std::nullopt, utc), c.want);
  }
}

TEST(TakeoverRules, Verify) {
  varnel::test_support::TempFolder folder("varnel-takeover");
  std::filesystem::create_directories(folder.path() / "Work");
  std::filesystem::create_directory_symlink(folder.path() / "Work", folder.path() / "link");
  const std::string work = (folder.path() / "Work").string();
  const std::string uncertain(TakeoverRules::kUncertainMatch);
  struct Case {
    const char* name;
    ClaudeSessionRecord record;
    ClaudeProcessFacts facts;
    std::optional<std::string> refusal;
  };
  auto withKind = [](std::optional<bool> interactive) {
    auto r = record(1, kKey);
    r.interactive = interactive;
    return r;
  };
  auto inFolder = [](std::string recorded, std::string actual) {
    auto r = record(1, kKey);
    r.cwd = std::move(recorded);
    auto f = agentFacts();
    f.cwd = std::move(actual);
    return std::pair{r, f};
  };
  auto byDate = [](double recordSeconds, double factSeconds) {
    auto r = record(1, kKey);
    r.processStartTicks.reset();
    r.processStart = Date::fromSecondsSince1970(recordSeconds);
    auto f = agentFacts();
    f.startTicks.reset();
    f.startedAt = factSeconds;
    return std::pair{r, f};
  };
  const auto sameLinked = inFolder((folder.path() / "link").string(), work);
  const auto otherCase = inFolder((folder.path() / "work").string(), work);
  const auto twoSeconds = byDate(1000, 1002);
  const auto twoAndAHalf = byDate(1000, 1002.5);
  auto ownLaunch = agentFacts();
  ownLaunch.arguments.push_back("--settings=/marker/s.json");
  const std::vector<Case> cases = {
      {"interactive", withKind(true), agentFacts(), std::nullopt},
      {"no kind", withKind(std::nullopt), agentFacts(), std::nullopt},
      {"not a terminal", withKind(false), agentFacts(),
       std::string(TakeoverRules::kNotATerminal)},
      {"not the agent program", record(1, kKey), {.arguments = {"/usr/bin/node", "x.js"}}, uncertain},
      {"the node's own launch", record(1, kKey), ownLaunch, uncertain},
      {"same folder through a link", sameLinked.first, sameLinked.second, std::nullopt},
      {"folder differs in case", otherCase.first, otherCase.second, uncertain},
      {"dates 2 s apart", twoSeconds.first, twoSeconds.second, std::nullopt},
      {"dates 2.5 s apart", twoAndAHalf.first, twoAndAHalf.second, uncertain},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TakeoverRules::verify(c.record, c.facts, "/marker", utc), c.refusal);
  }
  // A record's wall-clock start two hours ahead of UTC in a zone two hours east.
  const auto shifted = byDate(1000 + 7200, 1000);
  EXPECT_EQ(TakeoverRules::verify(shifted.first, shifted.second, std::nullopt,
                                  [](Date) -> std::int64_t { return 7200; }),
            std::nullopt);
  EXPECT_EQ(TakeoverRules::verify(shifted.first, shifted.second, std::nullopt, utc), uncertain);
}

TEST(TakeoverRules, IsGone) {
  const TakeoverTarget target{record(10, kKey), agentFacts()};
  struct Case {
    const char* name;
    std::optional<ClaudeProcessFacts> now;
    bool gone;
  };
  auto program = agentFacts();
  program.arguments = {"/usr/bin/sleep", "100"};
  auto dated = [](double seconds) {
    ClaudeProcessFacts f{.arguments = {"/home/u/.local/bin/claude"}, .startedAt = seconds};
    return f;
  };
  const std::vector<Case> cases = {
      {"still there", agentFacts(), false},
      {"ended", std::nullopt, true},
      {"pid taken by another program", program, true},
      {"same program, newer start", agentFacts(1001), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TableControl control;
    if (c.now) control.processes[10] = *c.now;
    EXPECT_EQ(TakeoverRules::isGone(target, control), c.gone);
  }
  const TakeoverTarget byDate{record(10, kKey), dated(100)};
  TableControl control;
  control.processes[10] = dated(100.5);
  EXPECT_FALSE(TakeoverRules::isGone(byDate, control));
  control.processes[10] = dated(101.5);
  EXPECT_TRUE(TakeoverRules::isGone(byDate, control));
  control.processes[10] = ClaudeProcessFacts{.arguments = {"/home/u/.local/bin/claude"}};
  EXPECT_FALSE(TakeoverRules::isGone(byDate, control));
}

}  // namespace VARNEL_UNITY_ID
