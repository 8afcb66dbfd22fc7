/*
 * Checks the stat line parser on made-up lines, then the full read path on the running test
 * process and on a procfs root that does not exist, where the errno must come through as the error
 * code.
 */
#include "platform/process_start.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace varnel::platform {
namespace VARNEL_UNITY_ID {

TEST(ProcessStart, FieldTwentyTwoOfTheStatLine) {
  struct Case {
    const char* name;
    std::string line;
    std::optional<std::uint64_t> ticks;
  };
  // Begins at field 3: S is field 3, the numbers 1 to 18 fill fields 4 to 21, and 135702 is field
  // 22.
  const std::string tail = " S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 135702 99 100\n";
  const std::vector<Case> cases = {
      {"plain", "27094 (claude)" + tail, 135702},
      {"spaces and parentheses in the name", "27094 (a) b (c d))" + tail, 135702},
      {"too short", "27094 (claude) S 1 2 3", std::nullopt},
      {"no command", "27094 claude S", std::nullopt},
      {"not a number", "1 (x) S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 12a", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto ticks = startTicksFromStatLine(c.line);
    EXPECT_EQ(ticks.isOk() ? std::optional(ticks.value()) : std::nullopt, c.ticks);
  }
}

TEST(ProcessStart, OwnProcessHasTicksAndAMissingOneAnError) {
  auto own = processStartTicks(::getpid());
  ASSERT_TRUE(own.isOk()) << own.error().text();
  EXPECT_GT(own.value(), 0u);
  // The start time is fixed for the life of a process, so two reads must agree.
  EXPECT_EQ(processStartTicks(::getpid()).value(), own.value());
  auto missing = processStartTicks(::getpid(), "/nonexistent-proc");
  ASSERT_TRUE(missing.isError());
  EXPECT_EQ(missing.error().code(), ENOENT);
}

}  // namespace
}  // namespace varnel::platform
