/*
 * Checks the two conditions for ending a turn that got no stop hook: enough quiet time since its
 * latest activity, and a terminal that waits for input. Both are pure functions, so fixed times
 * and readings suffice.
 */
#include "node/core/session/turn_safety_net.h"

#include <gtest/gtest.h>

namespace varnel::core {
namespace VARNEL_UNITY_ID {

using base::Date;

TEST(TurnSafetyNet, QuietCountsFromTheLaterTime) {
  const Date now = Date::fromSecondsSince1970(10'000);
  // A negative argument gives a time after now.
  auto ago = [&](double seconds) { return std::optional(now.adding(-seconds)); };
  struct Case {
    const char* name;
    std::optional<Date> lastSignal;
    std::optional<Date> turnStarted;
    bool expected;
  };
  // The later time decides: with 300 and 121 seconds ago, 121 is compared with 120 and the turn is
  // quiet. The limit itself counts as quiet, 119.9 does not.
  const Case cases[] = {
      {"both absent", std::nullopt, std::nullopt, false},
      {"signal long ago, turn just started", ago(200), ago(10), false},
      {"turn long ago, signal just now", ago(10), ago(200), false},
      {"exactly the quiet time", ago(120), std::nullopt, true},
      {"just under", std::nullopt, ago(119.9), false},
      {"both long ago", ago(300), ago(121), true},
      {"times in the future", ago(-5), std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TurnSafetyNet::isQuiet(c.lastSignal, c.turnStarted, now, TurnSafetyNet::quiet),
              c.expected);
  }
  // The caller's quiet time applies, not the default of 120.
  EXPECT_TRUE(TurnSafetyNet::isQuiet(ago(5), std::nullopt, now, 5));
}

TEST(TurnSafetyNet, TerminalIsIdleOnlyWithAnEmptyBoxAndNothingElse) {
  using Reading = TurnSafetyNet::TerminalReading;
  struct Case {
    const char* name;
    Reading reading;
    bool expected;
  };
  // An absent draft differs from an empty one: without an input box the terminal is not idle.
  const Case cases[] = {
      {"empty box", {.draft = ""}, true},
      {"typed text", {.draft = "hello"}, false},
      {"no input box", {.draft = std::nullopt}, false},
      {"working line", {.showsWorkingLine = true, .draft = ""}, false},
      {"prompt", {.draft = "", .showsPrompt = true}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TurnSafetyNet::terminalIsIdle(c.reading), c.expected);
  }
}

}  // namespace
}  // namespace varnel::core
