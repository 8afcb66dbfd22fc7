/*
 * Runs a table of settings through arguments(), then spot-checks the effort level texts. Expected
 * lists are compared whole, so the order of the arguments counts as well as their presence.
 */
#include "node/core/terminal/session_defaults.h"

#include <gtest/gtest.h>

namespace varnel::core {
namespace VARNEL_UNITY_ID {

using Args = std::vector<std::string>;

TEST(SessionDefaults, Arguments) {
  struct Case {
    const char* name;
    SessionDefaults defaults;
    Args arguments;
  };
  // The braces fill model, mode, effort and bypass in declaration order. The rows from "capital
  // letter" to "too long" hold model names that are refused, which leaves the list empty because
  // nothing else is set.
  const std::vector<Case> cases = {
      {"nothing", SessionDefaults{}, {}},
      {"defaults spelled out", {"default", std::nullopt, EffortLevel::Auto, false}, {}},
      {"all four",
       {"sonnet", PermissionMode::Plan, EffortLevel::High, true},
       {"--model", "sonnet", "--permission-mode", "plan", "--effort", "high",
        "--allow-dangerously-skip-permissions"}},
      {"capital letter", {"Opus", std::nullopt, std::nullopt, false}, {}},
      {"blank", {"opus 4", std::nullopt, std::nullopt, false}, {}},
      {"empty", {"", std::nullopt, std::nullopt, false}, {}},
      {"too long", {std::string(101, 'a'), std::nullopt, std::nullopt, false}, {}},
      {"bracketed suffix",
       {"claude-opus-4-8[1m]", std::nullopt, std::nullopt, false},
       {"--model", "claude-opus-4-8[1m]"}},
  };
  for (const Case& c : cases) {
    // Adds the row's name to a failure message, since the rows share one EXPECT_EQ.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.defaults.arguments(), c.arguments);
  }
}

TEST(EffortLevel, NamesAndCommands) {
  EXPECT_EQ(EffortLevels::command(EffortLevel::High), "/effort high");
  EXPECT_EQ(EffortLevels::fromRawValue("xhigh"), EffortLevel::Xhigh);
  // Raw values are matched with their case.
  EXPECT_EQ(EffortLevels::fromRawValue("High"), std::nullopt);
  EXPECT_EQ(EffortLevels::title(EffortLevel::Auto), "자동 (모델 기본값)");
}

}  // namespace
}  // namespace varnel::core
