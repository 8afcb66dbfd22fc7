/*
 * Checks the terminal reader on hand-written rows and on recorded screens. The small tests pin
 * single rules for spinner parsing, row joining, echo matching, placeholders, list markers and
 * retry rows. The recorded screens run the whole path from rows to reply text, then feed the
 * result back as an assistant item to see that nothing live is left.
 */
#include "node/core/terminal/live_reply.h"

#include <gtest/gtest.h>

#include "node/core/testdata/recordings.h"
#include "node/core/testdata/prompt_rule.h"

namespace varnel::core {
namespace VARNEL_UNITY_ID {

using Lines = std::vector<std::string>;

using testdata::rule;

TEST(WorkingLine, Parse) {
  struct Case {
    const char* row;
    std::optional<WorkingLine> expected;
  };
  // Parts that are neither time nor tokens are passed over, and a missing field stays empty rather
  // than 0. The last two rows give nothing: one has a digit in its verb, the other has no
  // ellipsis.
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
  // The search runs from the bottom and stops at Tinkering. The "Cooked for" row has no ellipsis,
  // so it would not count as work in any case.
  EXPECT_EQ(LiveReply::workingLine(Lines{"✻ Cooked for 0s · done 8:44 PM", "❯ Do it",
                                         "✶ Tinkering…", rule(), "❯ ", rule()})
                ->verb,
            "Tinkering");
  // A prompt echo that ends in an ellipsis looks like a spinner row and must not be reported as
  // one.
  EXPECT_EQ(LiveReply::workingLine(Lines{"❯ Do it…", rule(), "❯ ", rule()}), std::nullopt);
}

// Builds one user item followed by the replies, so each reply lies after the last user message and
// can hide a block.
std::vector<ChatItem> chat(std::string user, std::vector<std::string> replies = {}) {
  std::vector<ChatItem> items{ChatItem::User{.id = "u", .text = std::move(user)}};
  for (auto& reply : replies) items.push_back(ChatItem::Assistant{.id = "a", .text = reply});
  return items;
}

TEST(LiveReply, ReplyAfterTheLastToolCall) {
  // Mixes rows that blocks treats differently: a tool call with its output, wrapped prose, a list
  // with a wrapped item, a hint at the right edge and the input box.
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
  // At 44 columns the first prose row ends at 43, and "C," would need 43 + 1 + 2 = 46, so that
  // break was a wrap and becomes a space. "exits" is joined the same way, since its indent of 4 is
  // where the item's text starts. "- b.c adds" opens with a marker and keeps its own line.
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
  // Without a user item there is no prompt to look for.
  EXPECT_EQ(LiveReply::text(history, 44, {}), std::nullopt);
  // The echo shows another message, and the empty prompt row below the rule must not be taken for
  // a match.
  EXPECT_EQ(LiveReply::text(history, 44, chat("Something else entirely")), std::nullopt);
}

TEST(LiveReply, RowsBrokenAtTheEdgeJoinWithoutASpace) {
  // The first row ends at 2 + 10 = 12, the full width, so the word was cut at the edge and its
  // rest follows without a space.
  const std::vector<TerminalScreen::Row> rows{TerminalScreen::Row("  abcdefghij"),
                                              TerminalScreen::Row("  klm next")};
  EXPECT_EQ(LiveReply::unwrap(rows, 12), "abcdefghijklm next");
  // Both words would have fitted on one row, 2 + 5 + 1 + 4 = 12 of 40 columns, so the line break
  // was written and stays.
  const std::vector<TerminalScreen::Row> fits{TerminalScreen::Row("  short"),
                                              TerminalScreen::Row("  word")};
  EXPECT_EQ(LiveReply::unwrap(fits, 40), "short\nword");
}

TEST(LiveReply, PromptEchoMatching) {
  // With the placeholder cut out nothing is left to compare, which counts as a match.
  EXPECT_TRUE(LiveReply::matches("[Pasted text #1 +19 lines]", "anything"));
  // The key "pleasereviewthewhole" has 20 characters, under the limit of 24, so all of it must
  // appear; the user's text may go on after it.
  EXPECT_TRUE(LiveReply::matches("Please review the whole", "please review the whole module now"));
  EXPECT_FALSE(LiveReply::matches("Other words", "please review"));
}

TEST(LiveReply, PlaceholdersCutInEitherOrder) {
  using Pieces = std::vector<std::string>;
  struct Case {
    std::string_view text;
    Pieces pieces;
  };
  // The pieces keep the spaces around a placeholder, and one that is never closed stays in the
  // text.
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
  // Widths are columns, not bytes: the bullet "•" takes three bytes in UTF-8 but counts as one
  // column. "3." fails because no space follows it.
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
  // The retry row has no ellipsis, so workingLine would report nothing for it; showsApiRetry has
  // to find it by its words.
  EXPECT_TRUE(LiveReply::showsApiRetry(TerminalScreen(
      Lines{"❯ hi", "✻ 529 Overloaded · retrying in 4s · attempt 4/10", rule(), "❯ ", rule()})));
  EXPECT_FALSE(LiveReply::showsApiRetry(TerminalScreen(Lines{"❯ hi", rule(), "❯ ", rule()})));
}

// The real CLI's screens while it streams a reply (no working line shows during some of
// them; a queued prompt, a spinner or the effort hint two columns short of the right edge
// stands below others): the reply is read from the prompt's echo to what stands below it,
// its wrapped rows joined as they were written.
TEST(LiveReply, RecordedScreensOfAStreamingReply) {
  // The shared tail of the numbered sentences. It has single spaces throughout, so a wrap joined
  // with no space or with two makes the comparison fail.
  const std::string goals =
      "explains one more detail of the design so that the paragraph wraps over several rows "
      "of the terminal.";
  // capture is a path below the screens folder without its extension. columns has to be the width
  // the screen was drawn at, or join would take wraps for written breaks. starts and ends pin the
  // two ends of the reply; the text between them is not compared.
  struct Case {
    const char* capture;
    const char* prompt;
    std::int64_t columns;
    std::string starts;
    std::string ends;
  };
  // The expected ends stop in mid-sentence, at the point the stream had reached. The changelog
  // ends in a lone "-" on its own line, an item whose text has not come yet.
  const Case cases[] = {
      {"12-live-reply/01-stream-2s", "Write the long design note", 120,
       "Design note: the alpha sync service\n\nSentence 1 about the goals " + goals +
           " Sentence 2 about the goals",
       "Sentence 3 about the goals explains one more detail of the design so that the "
       "paragraph wraps"},
      {"12-live-reply/02-stream-5s", "Write the long design note", 120,
       "Design note: the alpha sync service\n\nSentence 1 about the goals " + goals,
       "Sentence 9 about the goals " + goals +
           " Sentence 10 about the goals explains one more detail of the design so that the "
           "paragraph wraps over several rows of"},
      {"12-live-reply/08-retry-stream-6s", "Explain the retry policy slowly", 120,
       "The retry policy works like this. Sentence 1 about retries explains",
       "Sentence 3 about retries explains one more detail of the"},
      {"12-live-reply/13-changelog-with-queued", "Draft the changelog", 120,
       "Changelog draft\n\n- Entry 1: a change that is described in a line of moderate length "
       "for the changelog.\n- Entry 2:",
       "- Entry 3: a change that is described in a line of moderate length for the changelog.\n-"},
      {"16-narrow/07-stream-9s-80", "Stream a short essay", 80,
       "Narrow screens wrap everything. Sentence 1 of the short essay keeps going so the eighty "
       "column screen has to wrap it more than once. Sentence 2",
       "Sentence 2 of the short essay keeps going so the eighty column screen has to wrap it more "
       "than"},
      {"17-wide/07-stream-5s-200", "Stream the wide essay", 200,
       "Wide screens hold long rows. Sentence 1 of the wide essay is long enough",
       "Sentence 2 of the wide essay is long"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.capture);
    const auto path = recordings::sharedCorpus() / "screens" / (std::string(c.capture) + ".txt");
    // A missing capture ends the test here, before its rows are read.
    ASSERT_TRUE(std::filesystem::exists(path));
    const auto live = LiveReply::text(recordings::readLines(path), c.columns, chat(c.prompt));
    // Asserted rather than expected, because the lines below dereference it.
    ASSERT_TRUE(live);
    EXPECT_TRUE(live->starts_with(c.starts)) << *live;
    EXPECT_TRUE(live->ends_with(c.ends)) << *live;
    // What the transcript then holds (the reply's blocks) leaves nothing live.
    EXPECT_EQ(LiveReply::text(recordings::readLines(path), c.columns, chat(c.prompt, {*live})),
              std::nullopt);
  }
  // Thinking streams under the spinner: no reply is written yet.
  const auto thinking =
      recordings::sharedCorpus() / "screens" / "12-live-reply" / "11-thinking-12s.txt";
  EXPECT_EQ(LiveReply::text(recordings::readLines(thinking), 120, chat("Think it over first")),
            std::nullopt);
}

}  // namespace
}  // namespace varnel::core
