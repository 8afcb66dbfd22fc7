/*
 * Drives the input box readers over styled screens built around a box of chosen rows. The main
 * table gives the runs of one row with the expected text, draft and suggestion, so the three
 * answers can be compared for the same screen; the other tests cover missing boxes, wrapped rows
 * and image tokens.
 */
#include "node/core/terminal/prompt_input.h"

#include <gtest/gtest.h>

namespace varnel::core {
namespace VARNEL_UNITY_ID {

using StyledRun = StyledLine::Run;

// A step adds three bytes but one column, so n is the width in columns.
std::string rule(int n = 40) {
  std::string out;
  for (int i = 0; i < n; ++i) out += "─";
  return out;
}

// A screen whose input box holds the given styled rows.
TerminalScreen box(std::vector<StyledLine> rows, int width = 40) {
  // The rows land between the two rules; the reply above and the mode line below must leave no
  // trace in what the readers return.
  std::vector<StyledLine> lines{StyledLine::plain("● reply"), StyledLine::plain(rule(width))};
  lines.insert(lines.end(), rows.begin(), rows.end());
  lines.push_back(StyledLine::plain(rule(width)));
  lines.push_back(StyledLine::plain("  ⏵⏵ auto mode on (shift+tab to cycle)"));
  return TerminalScreen::fromStyled(lines);
}

// One rule is not enough, and neither are two rules with nothing between them. isEmptyDraft must
// be false here: no box is not an empty box.
TEST(PromptInput, NoBoxWithoutTwoRulesAndARowBetween) {
  for (const auto& lines :
       {std::vector<std::string>{rule(), "❯ hi"}, std::vector<std::string>{"x", rule(), rule()}}) {
    const TerminalScreen screen(lines);
    EXPECT_EQ(PromptInput::text(screen), std::nullopt);
    EXPECT_EQ(PromptInput::draft(screen), std::nullopt);
    EXPECT_EQ(PromptInput::suggestion(screen), std::nullopt);
    EXPECT_FALSE(PromptInput::isEmptyDraft(screen));
  }
}

TEST(PromptInput, TextDraftAndSuggestion) {
  struct Case {
    const char* name;
    // A run is text, faint, inverse. The letter under the cursor is inverse rather than faint, yet
    // it must count as part of the suggestion and not as a draft.
    std::vector<StyledRun> firstRow;
    std::optional<std::string> text;
    std::optional<std::string> draft;
    std::optional<std::string> suggestion;
  };
  const Case cases[] = {
      {"typed", {{"❯ hello", false, false}}, "hello", "hello", std::nullopt},
      {"shell mode", {{"! ls", false, false}}, "ls", "ls", std::nullopt},
      {"no marker", {{"› x", false, false}}, "› x", "› x", std::nullopt},
      {"no-break space after the marker", {{"❯\u00A0hi", false, false}}, "hi", "hi", std::nullopt},
      {"faint example",
       {{"❯ ", false, false}, {"Try \"fix lint\"", true, false}},
       "Try \"fix lint\"",
       "",
       std::nullopt},
      {"plain example",
       {{"❯ Try \"fix lint\"", false, false}},
       "Try \"fix lint\"",
       "",
       std::nullopt},
      {"queued hint",
       {{"❯ Press up to edit queued messages", false, false}},
       "Press up to edit queued messages",
       "",
       std::nullopt},
      {"suggestion",
       {{"❯ ", false, false}, {"run the tests", true, false}},
       "run the tests",
       "",
       "run the tests"},
      {"suggestion under the cursor",
       {{"❯ ", false, false}, {"r", false, true}, {"un the tests", true, false}},
       "run the tests",
       "",
       "run the tests"},
      {"after an API error",
       {{"❯ ", false, false}, {"R", false, true}, {"esend your message to try again", true, false}},
       "Resend your message to try again",
       "",
       std::nullopt},
      {"after an API error, newer CLI",
       {{"❯ ", false, false}, {"S", false, true}, {"end a message to try again", true, false}},
       "Send a message to try again",
       "",
       std::nullopt},
      {"after an API error the user must mend",
       {{"❯ ", false, false}, {"O", false, true}, {"nce fixed, send a message", true, false}},
       "Once fixed, send a message",
       "",
       std::nullopt},
      {"the placeholder without styles",
       {{"❯ Send a message to try again", false, false}},
       "Send a message to try again",
       "",
       std::nullopt},
      {"mention placeholder",
       {{"❯ ", false, false}, {"Message @alice…", true, false}},
       "Message @alice…",
       "",
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // At width 40 the mention placeholder ends at 2 + 15 = 17, far from the edge, so its wording
    // rules it out and not the cut-off test.
    const TerminalScreen screen = box({StyledLine(c.firstRow)});
    EXPECT_EQ(PromptInput::text(screen), c.text);
    EXPECT_EQ(PromptInput::draft(screen), c.draft);
    EXPECT_EQ(PromptInput::suggestion(screen), c.suggestion);
  }
}

TEST(PromptInput, WrappedSuggestionsAreRejoined) {
  // Width 20: the first row ends two columns before the edge, so the wrap
  // replaced a space.
  auto twoRows = [](std::string first, std::string second) {
    // The second row's two plain spaces match the width of the marker and its blank, so both faint
    // texts start in column 2.
    return box({StyledLine({{"❯ ", false, false}, {first, true, false}}),
                StyledLine({{"  ", false, false}, {second, true, false}})},
               20);
  };
  EXPECT_EQ(PromptInput::suggestion(twoRows("check the tests", "again")), "check the tests again");
  // 2 + 18 = 20 columns fill the row, so the break fell inside a word and nothing is put between
  // the halves.
  EXPECT_EQ(PromptInput::suggestion(twoRows("abcdefghijklmnopqr", "stuv")),
            "abcdefghijklmnopqrstuv");
  // The second row ends at 2 + 18 = 20, past the limit of 20 - 3 = 17, so its ellipsis reads as a
  // cut and the whole suggestion is dropped.
  EXPECT_EQ(PromptInput::suggestion(twoRows("check the tests", "and the other thi…")),
            std::nullopt);
}

TEST(PromptInput, ShowsOnlyImages) {
  EXPECT_TRUE(PromptInput::showsOnlyImages("[Image #1]"));
  EXPECT_TRUE(PromptInput::showsOnlyImages("  [Image #1] [Image #2] "));
  // In turn: no number, something that is not a number, words beside the token, and no token at
  // all.
  for (const char* no : {"[Image #]", "[Image #x]", "see [Image #1]", "  "}) {
    SCOPED_TRACE(no);
    EXPECT_FALSE(PromptInput::showsOnlyImages(no));
  }
  EXPECT_FALSE(PromptInput::showsOnlyImages(std::nullopt));
}

}  // namespace
}  // namespace varnel::core
