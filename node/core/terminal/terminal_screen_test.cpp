/*
 * Pins the pure readers of TerminalScreen and the key sequences of TerminalKeys against literal
 * rows, with no recordings or terminal involved. Rows are tested first on their own, then as whole
 * screens, where rule positions decide the prompt box and styles must match the line count. The
 * remaining tests cover column widths, rejoining wrapped words and moving a selection. The tests
 * share no state, so they run in any order.
 */
#include "node/core/terminal/terminal_screen.h"

#include <gtest/gtest.h>

namespace varnel::core {
namespace VARNEL_UNITY_ID {

using Option = TerminalScreen::Option;

TEST(TerminalScreen, OptionRows) {
  struct Case {
    const char* row;
    std::optional<Option> expected;
  };
  // Option is filled by position: pointer, number, digits, letter, mark, spaced, label; reordering
  // its fields would break these rows. Six digits still count as a number while seven give
  // nothing, and ">" needs a number after it where "❯" does not.
  const Case cases[] = {
      {"❯ 1. Yes", Option{U'\u276F', 1, 1, std::nullopt, '.', true, "Yes"}},
      {"2. No", Option{std::nullopt, 2, 1, std::nullopt, '.', true, "No"}},
      {"2.No", Option{std::nullopt, 2, 1, std::nullopt, '.', false, "No"}},
      {"› 3. Later", Option{U'\u203A', 3, 1, std::nullopt, '.', true, "Later"}},
      {"> 3. Later", Option{U'>', 3, 1, std::nullopt, '.', true, "Later"}},
      {"> Continue", std::nullopt},
      {"❯ Continue",
       Option{U'\u276F', std::nullopt, 0, std::nullopt, std::nullopt, false, "Continue"}},
      {"1234567. x", std::nullopt},
      {"123456. x", Option{std::nullopt, 123456, 6, std::nullopt, '.', true, "x"}},
      {"y. Yes", Option{std::nullopt, std::nullopt, 0, 'y', '.', true, "Yes"}},
      {"3) Skip", Option{std::nullopt, 3, 1, std::nullopt, ')', true, "Skip"}},
      {"plain text", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.row);
    EXPECT_EQ(TerminalScreen::option(c.row), c.expected);
  }
  EXPECT_TRUE(TerminalScreen::option("y. Yes")->numbered());
  EXPECT_FALSE(TerminalScreen::option("❯ Continue")->numbered());
}

TEST(TerminalScreen, RulesAndBorders) {
  // Seven dashes are one short of a rule; the next line has the eight that suffice.
  EXPECT_FALSE(TerminalScreen::isRule("───────"));
  EXPECT_TRUE(TerminalScreen::isRule("────────"));
  EXPECT_TRUE(TerminalScreen::isRule("──────────── History 5/5 ────────────"));
  EXPECT_FALSE(TerminalScreen::isRule("── a long title that is mostly words ──"));
  // Eight dashes are not enough when the row starts with text.
  EXPECT_FALSE(TerminalScreen::isRule("text ────────"));
  EXPECT_TRUE(TerminalScreen::isBorder("╭────────╮"));
  EXPECT_TRUE(TerminalScreen::isBorder("▔▔▔▔▔▔▔▔▔▔"));
  EXPECT_FALSE(TerminalScreen::isBorder("╌╌╌╌╌╌╌╌╌╌"));

  const TerminalScreen::Row framed("│  Hello  │");
  EXPECT_EQ(framed.inner, "Hello");
  // The "│" becomes a space and two more follow it, so the inner indent is 3.
  EXPECT_EQ(framed.innerIndent, 3);
  const TerminalScreen::Row noBreak("\u00A0 ❯\u00A0hi ");
  EXPECT_EQ(noBreak.text, "❯ hi");
  // The leading no-break space counts as a plain one: 1 + 1 = 2.
  EXPECT_EQ(noBreak.indent, 2);
}

TEST(TerminalScreen, PromptBoxNeedsARowBetweenTheLastTwoRules) {
  auto screenWithRules = [](std::vector<std::size_t> at) {
    std::vector<std::string> lines(14, "text");
    for (std::size_t i : at) lines[i] = "────────────";
    return TerminalScreen(lines);
  };
  EXPECT_EQ(screenWithRules({10, 11}).promptBox(), std::nullopt);
  // Only the last two rules matter: row 11 lies between 10 and 12, and the rule at 3 is ignored.
  EXPECT_EQ(screenWithRules({3, 10, 12}).promptBox(), (TerminalScreen::PromptBox{10, 12}));
  EXPECT_EQ(screenWithRules({10}).promptBox(), std::nullopt);
}

TEST(TerminalScreen, StyledLinesAreKeptOnlyWhenTheyMatchTheLines) {
  // One styled row against three lines, so the styles are dropped and styledLines() builds plain
  // runs instead.
  const TerminalScreen mismatched({"a", "", "b"}, std::vector<StyledLine>{StyledLine::plain("a")});
  EXPECT_FALSE(mismatched.styled.has_value());
  const auto plain = mismatched.styledLines();
  ASSERT_EQ(plain.size(), 3u);
  EXPECT_TRUE(plain[1].runs.empty());
  EXPECT_EQ(plain[2].text(), "b");
  EXPECT_TRUE(TerminalScreen({"", "  "}).isEmpty());
  EXPECT_TRUE(TerminalScreen().isEmpty());
}

TEST(TerminalScreen, DisplayWidth) {
  EXPECT_EQ(TerminalScreen::width("漢字"), 4);
  EXPECT_EQ(TerminalScreen::width("e\u0301"), 1);
  EXPECT_EQ(TerminalScreen::width("\U0001F600"), 2);
  EXPECT_EQ(TerminalScreen::width("\u2764"), 1);
  EXPECT_EQ(TerminalScreen::width("한국어"), 6);
}

TEST(TerminalScreen, WrapGlue) {
  // "continues" cannot fit after column 78 of 80, so the row broke at a space.
  EXPECT_EQ(TerminalScreen::wrapGlue(78, "verylongword", "continues", 80, 0), " ");
  EXPECT_EQ(TerminalScreen::wrapGlue(80, "abc", "def", 80, 0), " ");
  // From column 76 only 4 columns remain, too few for the six letters of "abcdef", so the halves
  // join without a space.
  EXPECT_EQ(TerminalScreen::wrapGlue(80, "abc", "def", 80, 76), "");
}

TEST(TerminalScreen, WrapWords) {
  struct Case {
    std::string_view text, first, last;
  };
  for (const Case& c : {Case{"", "", ""}, Case{"word", "word", "word"},
                        Case{"one two  three", "one", "three"}, Case{"tail  ", "tail", "tail"},
                        Case{" lead", "", "lead"}, Case{"한국 어 ", "한국", "어"}}) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(TerminalScreen::firstWord(c.text), c.first);
    EXPECT_EQ(TerminalScreen::lastWord(c.text), c.last);
  }
}

TEST(TerminalKeys, MovesAndChoices) {
  using namespace TerminalKeys;
  EXPECT_TRUE(moves(2, 2).empty());
  // Choosing the row already selected still sends enter.
  EXPECT_EQ(choose(2, 2), std::vector<std::string>{"\r"});
  EXPECT_EQ(choose(3, 1), (std::vector<std::string>{"\x1b[A", "\x1b[A", "\r"}));
  EXPECT_EQ(moves(0, 2), (std::vector<std::string>{"\x1b[B", "\x1b[B"}));
}

}  // namespace
}  // namespace varnel::core
