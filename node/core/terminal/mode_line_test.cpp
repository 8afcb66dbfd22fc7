/*
 * Checks which lines count as a mode announcement and which as the sign of a running turn, on
 * small hand-built screens.
 */
#include "node/core/terminal/mode_line.h"

#include <gtest/gtest.h>
#include "node/core/testdata/prompt_rule.h"

namespace varnel::core {
namespace VARNEL_UNITY_ID {

using Lines = std::vector<std::string>;

using testdata::rule;

// The cases fix the limits of the search: white space at the left is free, a fifth symbol before
// the words spoils the match, lines above the last rule do not count, and of two announcements the
// lower wins.
TEST(ModeLine, ReadsTheModeBelowTheLastRule) {
  struct Case {
    const char* name;
    Lines lines;
    std::optional<PermissionMode> mode;
  };
  const Case cases[] = {
      {"accept edits",
       {rule(), "❯ ", rule(), "  ⏵⏵ accept edits on (shift+tab to cycle)"},
       PermissionMode::AcceptEdits},
      {"manual has no cycle hint",
       {rule(), "❯ ", rule(), "  ⏸ manual mode on · esc to interrupt"},
       PermissionMode::Manual},
      {"five symbols in front",
       {rule(), "❯ ", rule(), "  ⏵⏵⏵⏵⏵ accept edits on"},
       std::nullopt},
      {"above the last rule",
       {"plan mode on", rule(), "❯ ", rule(), "  ? for shortcuts"},
       std::nullopt},
      {"no rules: bottom line first", {"plan mode on", "auto mode on"}, PermissionMode::Auto},
      {"lower of two",
       {rule(), "❯ ", rule(), "plan mode on", "⏵⏵ auto mode on"},
       PermissionMode::Auto},
      {"replaced for a while", {rule(), "❯ ", rule(), "  ctrl+c again to exit"}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ModeLine::detect(c.lines), c.mode);
  }
  EXPECT_EQ(ModeLine::title(PermissionMode::DontAsk), "묻지 않기");
}

TEST(ModeLine, InterruptHintMeansARunningTurn) {
  EXPECT_TRUE(ModeLine::showsInterruptHint(TerminalScreen(Lines{
      rule(), "❯ ", rule(), "  ⏵⏵ auto mode on (shift+tab to cycle) · esc to interrupt"})));
  // The same words stand above the last rule here, as they might in a reply, so they must not
  // count as a running turn.
  EXPECT_FALSE(ModeLine::showsInterruptHint(
      TerminalScreen(Lines{"esc to interrupt", rule(), "❯ ", rule(), "  ⏸ manual mode on"})));
}

}  // namespace
}  // namespace varnel::core
