/*
 * Checks how a running turn is read from terminal rows: the spinner line with its time and token
 * count, the reply written so far, and the retry notice. The screens are lists of lines that end
 * in the input box, two rules around a prompt row. The chat items supply the user's text, which
 * must match the echoed prompt, and the replies already known, which are left out.
 */
#include "node/core/screen/live_reply.h"

#include <gtest/gtest.h>

namespace varnel::core {
namespace VARNEL_UNITY_ID {

using Lines = std::vector<std::string>;

std::string rule() {
  std::string out;
  for (int i = 0; i < 40; ++i) out += "─";
  return out;
}

TEST(WorkingLine, Parse) {
  struct Case {
    const char* row;
    std::optional<WorkingLine> expected;
  };
  // The fields are verb, seconds, tokens and thinking. 1h 2m 3s gives 3600 + 120 + 3 = 3723
  // seconds, and 1.2k gives 1200 tokens. Time and tokens may be absent, but a verb with a digit in
  // it, or the retry row, is no working line.
  const Case cases[] = {
      {"✻ Cogitating… (12s · ↑ 1.2k tokens · esc to interrupt)",
       WorkingLine{"Cogitating", 12, 1200, false}},
      {"✻ Ebbing… (6s · ↓ 83 tokens)", WorkingLine{"Ebbing", 6, 83, false}},
      {"✶ Musing… (1h 2m 3s)", WorkingLine{"Musing", 3723, std::nullopt, false}},
      {"✢ Drizzling… (3s · ↓ 43 tokens · thinking)", WorkingLine{"Drizzling", 3, 43, true}},
      {"✢ Drizzling… (12s · ↓ 229 tokens · still thinking)",
       WorkingLine{"Drizzling", 12, 229, true}},
      {"* Kneading… (running Stop hook · 18s · ↓1.2k tokens)",
       WorkingLine{"Kneading", 18, 1200, false}},
      {"✶ Tinkering…", WorkingLine{"Tinkering", std::nullopt, std::nullopt, false}},
      {"✻ Step2… (1s)", std::nullopt},
      {"✻ 529 Overloaded · retrying in 4s · attempt 4/10", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.row);
    EXPECT_EQ(WorkingLine::parse(c.row), c.expected);
  }
}

TEST(LiveReply, WorkingLineIsTheLowestSpinnerRow) {
  // The Cooked row has a spinner sign as well but tells of a finished turn.
  EXPECT_EQ(LiveReply::workingLine(Lines{"✻ Cooked for 0s · done 8:44 PM", "❯ Do it",
                                         "✶ Tinkering…", rule(), "❯ ", rule()})
                ->verb,
            "Tinkering");
  EXPECT_EQ(LiveReply::workingLine(Lines{"❯ Do it…", rule(), "❯ ", rule()}), std::nullopt);
}

std::vector<ChatItem> chat(std::string user, std::vector<std::string> replies = {}) {
  std::vector<ChatItem> items{ChatItem::User{.id = "u", .text = std::move(user)}};
  for (auto& reply : replies) items.push_back(ChatItem::Assistant{.id = "a", .text = reply});
  return items;
}

TEST(LiveReply, ReplyAfterTheLastToolCall) {
  const Lines history{"❯ Summarise the repo",
                      "● Bash(ls)",
                      "  ⎿  a.c b.c",
                      "● The repository holds two files written in",
                      "  C, each with one function.",
                      "",
                      "  - a.c prints a greeting to the screen and",
                      "    exits",
                      "  - b.c adds",
                      "                          ◐ medium · /effort",
                      rule(),
                      "❯ ",
                      rule()};
  // Just the rows below the Bash result count. Rows wrapped at a space join with one, the blank
  // row stays a paragraph break, and the effort notice at the right is dropped.
  EXPECT_EQ(LiveReply::text(history, 44, chat("Summarise the repo")),
            "The repository holds two files written in C, each with one function.\n\n"
            "- a.c prints a greeting to the screen and exits\n- b.c adds");
  // Blocks the chat already holds are left out.
  EXPECT_EQ(LiveReply::text(
                history, 44,
                chat("Summarise the repo",
                     {"The repository holds two files written in C, each with one "
                      "function.\n\n- a.c prints a greeting to the screen and exits\n- b.c adds"})),
            std::nullopt);
  // Without a user message, or with one that the echoed prompt does not match, there is no turn to
  // tie the rows to.
  EXPECT_EQ(LiveReply::text(history, 44, {}), std::nullopt);
  EXPECT_EQ(LiveReply::text(history, 44, chat("Something else entirely")), std::nullopt);
}

TEST(LiveReply, RowsBrokenAtTheEdgeJoinWithoutASpace) {
  // Two columns of indent and 10 letters fill the width of 12, so the word went on in the next
  // row.
  const std::vector<TerminalScreen::Row> rows{TerminalScreen::Row("  abcdefghij"),
                                              TerminalScreen::Row("  klm next")};
  EXPECT_EQ(LiveReply::unwrap(rows, 12), "abcdefghijklm next");
  // The row uses 7 of 40 columns and the next word would have fitted, so the break is a real one
  // and becomes a newline.
  const std::vector<TerminalScreen::Row> fits{TerminalScreen::Row("  short"),
                                              TerminalScreen::Row("  word")};
  EXPECT_EQ(LiveReply::unwrap(fits, 40), "short\nword");
}

TEST(LiveReply, PromptEchoMatching) {
  // A placeholder holds none of the user's words, so it matches whatever was sent.
  EXPECT_TRUE(LiveReply::matches("[Pasted text #1 +19 lines]", "anything"));
  // Case is ignored, and the echo may be just the start of the text.
  EXPECT_TRUE(LiveReply::matches("Please review the whole", "please review the whole module now"));
  EXPECT_FALSE(LiveReply::matches("Other words", "please review"));
}

TEST(LiveReply, PlaceholdersCutInEitherOrder) {
  using Pieces = std::vector<std::string>;
  struct Case {
    std::string_view text;
    Pieces pieces;
  };
  // A placeholder without its closing bracket stays as text.
  for (const Case& c : {
           Case{"plain", {"plain"}},
           Case{"a [Pasted text #1 +3 lines] b [Image #2] c", {"a ", " b ", " c"}},
           Case{"a [Image #1] b [Pasted text #2 +3 lines] c", {"a ", " b ", " c"}},
           Case{"open [Image #1 never closed", {"open [Image #1 never closed"}},
       }) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(LiveReply::withoutPlaceholders(c.text), c.pieces);
  }
  // The image before the paste is no part of the key the user's text must hold.
  EXPECT_TRUE(LiveReply::matches("[Image #1] [Pasted text #1 +19 lines] fix it", "fix it"));
}

TEST(LiveReply, ListMarkerWidths) {
  // The width counts the marker and the space after it: "123) " gives 3 + 1 + 1 = 5. Three digits
  // pass here, four do not, and a marker without a space gives 0.
  for (const auto& [text, width] :
       std::vector<std::pair<std::string_view, std::int64_t>>{{"- item", 2},
                                                              {"\u2022 item", 2},
                                                              {"3. item", 3},
                                                              {"123) item", 5},
                                                              {"1234. item", 0},
                                                              {"12 items", 0},
                                                              {"3.", 0},
                                                              {"text", 0}}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(LiveReply::listMarker(text), width);
  }
}

TEST(LiveReply, ApiRetryKeepsTheTurnRunning) {
  EXPECT_TRUE(LiveReply::showsApiRetry(TerminalScreen(
      Lines{"❯ hi", "✻ 529 Overloaded · retrying in 4s · attempt 4/10", rule(), "❯ ", rule()})));
  EXPECT_FALSE(LiveReply::showsApiRetry(TerminalScreen(Lines{"❯ hi", rule(), "❯ ", rule()})));
}

}  // namespace
}  // namespace varnel::core
