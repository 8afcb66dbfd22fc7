/*
 * Checks how runs merge, how trailing spaces go, and which side of the faint split a cursor cell
 * lands on.
 */
#include "node/core/terminal/styled_line.h"

#include <gtest/gtest.h>

namespace varnel::core {
namespace VARNEL_UNITY_ID {

using StyledRun = StyledLine::Run;

TEST(StyledLine, AppendMergesRunsWithTheSameFlags) {
  StyledLine line;
  line.append("ab", false, false);
  line.append("cd", false, false);
  // Empty text adds no run, so the "e" after it is what opens the faint run.
  line.append("", true, false);
  line.append("e", true, false);
  EXPECT_EQ(line.runs, (std::vector<StyledRun>{{"abcd", false, false}, {"e", true, false}}));
}

TEST(StyledLine, TrimTrailingSpaces) {
  // The trim has to cross a run boundary: the faint run is all spaces and disappears, then "x "
  // loses its last space.
  StyledLine line({{"x ", false, false}, {"  ", true, false}});
  line.trimTrailingSpaces();
  EXPECT_EQ(line.runs, (std::vector<StyledRun>{{"x", false, false}}));
  StyledLine blank({{"   ", false, false}});
  blank.trimTrailingSpaces();
  EXPECT_TRUE(blank.runs.empty());
  // A tab is not trimmed.
  StyledLine tab({{"a\t", false, false}});
  tab.trimTrailingSpaces();
  EXPECT_EQ(tab.text(), "a\t");
}

TEST(StyledLine, CursorOnAPlaceholderCountsAsHint) {
  struct Case {
    const char* name;
    std::vector<StyledRun> runs;
    std::string withoutFaint;
    std::string onlyFaint;
  };
  // The first and last rows have a one-character cursor before faint text, which counts as hint.
  // The rows between each miss one condition: the inverse run is too long, nothing follows it, or
  // the next run is not faint.
  const Case cases[] = {
      {"cursor on the placeholder",
       {{"T", false, true}, {"ry it", true, false}},
       "      ",
       "Try it"},
      {"two inverse characters", {{"ab", false, true}, {"c", true, false}}, "ab ", "  c"},
      {"cursor alone", {{"a", false, true}}, "a", " "},
      {"cursor before plain text", {{"a", false, true}, {"b", false, false}}, "ab", "  "},
      {"Hangul keeps its length", {{"한", false, true}, {"글", true, false}}, "  ", "한글"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const StyledLine line(c.runs);
    EXPECT_EQ(line.withoutFaint(), c.withoutFaint);
    EXPECT_EQ(line.onlyFaint(), c.onlyFaint);
  }
  // Without an inverse run there is no cursor to reassign, so the runs come back unchanged.
  const StyledLine noInverse({{"a", true, false}, {"b", false, false}});
  EXPECT_EQ(noInverse.hintRuns(), noInverse.runs);
  EXPECT_TRUE(StyledLine::plain("").runs.empty());
  EXPECT_EQ(StyledLine::plain("").withoutFaint(), "");
}

}  // namespace
}  // namespace varnel::core
