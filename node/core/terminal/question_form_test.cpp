/*
 * Feeds hand-drawn screen rows to QuestionForm::parse, or one line to tabBar, and compares the
 * result with literal values. Keys are checked as exact strings: "\x1b[B" goes down a row,
 * "\x1b[A" goes up, "\r" is Enter and "\x7f" deletes a character. The expected sequences start
 * from the row that "❯" marks in the sample, so moving that mark changes them.
 */
#include "node/core/terminal/question_form.h"

#include <gtest/gtest.h>
#include "node/core/testdata/prompt_rule.h"

namespace varnel::core {
namespace VARNEL_UNITY_ID {

using Keys = std::vector<std::string>;
using Lines = std::vector<std::string>;

using testdata::rule;

// Passes no styles, so rows under a choice read as its description; the wrapping test calls
// QuestionForm::parse itself for that reason.
std::optional<QuestionForm> parse(Lines lines) {
  return QuestionForm::parse(TerminalScreen(std::move(lines)).rows);
}

TEST(QuestionForm, TabBars) {
  using Tabs = std::vector<QuestionForm::Tab>;
  EXPECT_EQ(QuestionForm::tabBar("←  ☒ Build  ☐ Checks  ✔ Submit  →"),
            (Tabs{{"Build", true}, {"Checks", false}}));
  // The same marks without the arrows are not enough to make a bar.
  EXPECT_EQ(QuestionForm::tabBar("☒ Build  ☐ Checks  ✔ Submit"), std::nullopt);
  EXPECT_EQ(QuestionForm::tabBar("x ☐ Build"), std::nullopt);
  // The leading "Ask" and the closing "Submit" frame the bar and are not returned as tabs.
  EXPECT_EQ(QuestionForm::tabBar("  Ask  Database ✔   Extras   Deploy   Submit"),
            (Tabs{{"Database", true}, {"Extras", false}, {"Deploy", false}}));
  EXPECT_EQ(QuestionForm::tabBar("  Ask · Format"), (Tabs{{"Format", false}}));
  EXPECT_EQ(QuestionForm::tabBar("  Ask me something"), std::nullopt);
}

// A choice's label that wraps goes on in its own style; grey rows describe
// it. Without styles every row under a choice describes it.
TEST(QuestionForm, WrappedChoiceLabelsByStyle) {
  const Lines lines{rule(),
                    "  Ask · Deploy",
                    "",
                    "  Where will it run?",
                    "",
                    "  ❯ 1. Docker Compose on the two build hosts of the",
                    "       release team",
                    "       One host each",
                    "    2. Kubernetes",
                    "    3. Type something else"};
  // One flag per row of `lines`: only "One host each" (index 7) is grey, so "release team" keeps
  // the style of the label above it and joins the label. A row added above must get its flag here
  // too.
  const std::vector<bool> grey{false, false, false, false, false, false, false, true, false, false};
  std::vector<StyledLine> styled;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    StyledLine row;
    row.append(lines[i], grey[i], false);
    styled.push_back(std::move(row));
  }
  const TerminalScreen screen(lines);
  const auto form = QuestionForm::parse(screen.rows, &styled);
  ASSERT_TRUE(form && form->page);
  // Three numbered rows give two choices, because the last one is the free-text row.
  ASSERT_EQ(form->page->choices.size(), 2u);
  EXPECT_EQ(form->page->choices[0].label,
            "Docker Compose on the two build hosts of the release team");
  EXPECT_EQ(form->page->choices[0].description, "One host each");
  EXPECT_EQ(form->keys("Kubernetes"), (Keys{"\x1b[B", "\r"}));

  const auto unstyled = QuestionForm::parse(screen.rows);
  ASSERT_TRUE(unstyled && unstyled->page);
  EXPECT_EQ(unstyled->page->choices[0].label, "Docker Compose on the two build hosts of the");
}

TEST(QuestionForm, SingleChoicePage) {
  const auto form = parse({rule(), "←  ☐ Db  ✔ Submit  →", "", "Which database?", "",
                           "❯ 1. Postgres", "     Server", "  2. SQLite", "  3. Type something."});
  ASSERT_TRUE(form && form->page);
  EXPECT_EQ(form->page->choices.size(), 2u);
  EXPECT_EQ(form->page->choices[0].description, "Server");
  EXPECT_EQ(form->page->typed, std::nullopt);
  EXPECT_EQ(form->keys("SQLite"), (Keys{"\x1b[B", "\r"}));
  // The answer matches no label, so two arrows lead from row 0 to the free-text row at index 2.
  // The line break is typed as a space.
  EXPECT_EQ(form->keys("Both,\nplease"), (Keys{"\x1b[B", "\x1b[B", "Both, please", "\r"}));
  // A guest's answer never turns into keys.
  EXPECT_EQ(form->keys("x\x1b[A\x03y\u0085"), (Keys{"\x1b[B", "\x1b[B", "x[Ay", "\r"}));
  EXPECT_EQ(form->keys(""), std::nullopt);

  // Here the cursor already stands on the free-text row, which holds typed text; the trailing "✔"
  // is not part of that text.
  const auto typed = parse(
      {rule(), "  Ask · Db", "Which database?", "  1. Postgres", "  2. SQLite", "❯ 3. Nomad ✔"});
  ASSERT_TRUE(typed && typed->page);
  EXPECT_EQ(typed->page->typed, "Nomad");
  // The one question's tab is open, though no style marks it.
  EXPECT_EQ(typed->openTab, std::optional<std::int64_t>(0));
  // The box already shows this answer, so Enter alone accepts it.
  EXPECT_EQ(typed->keys("Nomad"), (Keys{"\r"}));
  // Five deletes remove the five letters of "Nomad" before the new text goes in.
  EXPECT_EQ(typed->keys("Consul"), (Keys{"\x7f", "\x7f", "\x7f", "\x7f", "\x7f", "Consul", "\r"}));
}

TEST(QuestionForm, MultiSelectPage) {
  const auto form = parse({rule(), "  Ask  Db ✔   Extras   Submit", "Which extras?", "",
                           "❯ 1. [x] Caching", "  2. [ ] Metrics", "  3. [ ] Type something else",
                           "     Next", "", "  ↑/↓ to navigate"});
  ASSERT_TRUE(form && form->page);
  EXPECT_TRUE(form->page->multiSelect);
  EXPECT_EQ(form->page->choices[0].label, "Caching");
  EXPECT_TRUE(form->page->choices[0].checked);
  EXPECT_EQ(form->page->typed, std::nullopt);
  // Caching is already checked, so it gets no Enter, which would uncheck it. One arrow and Enter
  // check Metrics, then two arrows pass the free-text row and reach "Next".
  EXPECT_EQ(form->keys("Caching, Metrics"), (Keys{"\x1b[B", "\r", "\x1b[B", "\x1b[B", "\r"}));
  // The first Enter unchecks Caching, which the answer leaves out. Metrics is checked next,
  // "Audit" is typed into the free-text row, and a last arrow and Enter take "Next".
  EXPECT_EQ(form->keys("Metrics, Audit"),
            (Keys{"\r", "\x1b[B", "\r", "\x1b[B", "Audit", "\x1b[B", "\r"}));
}

// The older CLI heads its review page "Review your answers"; the current one draws no
// heading under its tab bar. Either way the page reads as the review with that title (not
// the submit tab's name), and the submit tab is open.
TEST(QuestionForm, ReviewPages) {
  const struct {
    Lines lines;
    std::string title;
  } cases[] = {
      {{rule(), "←  ☒ Db  ✔ Submit  →", "Review your answers", "Db: x", "Ready?",
        "  1. Submit answers", "❯ 2. Cancel"},
       "Review your answers"},
      {{rule(), "  Ask  Db ✔   Submit", "  Db:  x", "  Ready?", "    1. Submit answers",
        "  ❯ 2. Cancel"},
       "Review your answers"},
  };
  for (const auto& [lines, title] : cases) {
    // The tab bar tells the two layouts apart in a failure message.
    SCOPED_TRACE(lines[1]);
    const auto form = parse(lines);
    ASSERT_TRUE(form && form->review);
    EXPECT_EQ(form->review->title, title);
    // One tab has index 0, so 1 is the number of tabs and stands for the submit tab.
    EXPECT_EQ(form->openTab, std::optional<std::int64_t>(1));
    // Only "Db: x" counts as a line; the heading and the question are kept out.
    EXPECT_EQ(form->review->lines.size(), 1u);
    EXPECT_EQ(form->review->question, "Ready?");
    EXPECT_EQ(form->review->cursor, 1);
    // The cursor is on "Cancel" at index 1, so one arrow up reaches "Submit answers".
    EXPECT_EQ(form->submitKeys(), (Keys{"\x1b[A", "\r"}));
    EXPECT_EQ(form->keysToTab(0), (Keys{"\x1b[D"}));
    EXPECT_TRUE(form->keysToTab(1).empty());
  }
}

TEST(QuestionForm, TwoRulesBelowTheBarIsNoForm) {
  // The bar, question and choices resemble samples that do parse; the pair of rules around an
  // empty "❯" row below them is what rules the form out.
  EXPECT_FALSE(parse({rule(), "  Ask · Db", "Which?", "❯ 1. A", "  2. B", rule(), "❯ ", rule()}));
}

}  // namespace
}  // namespace varnel::core
