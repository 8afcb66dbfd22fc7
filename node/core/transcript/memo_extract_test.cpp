/*
 * These tests run the memo text functions on literal markdown and hand-built segments, so no
 * session or file is needed. The slice tests address text by unit number: a paragraph, a table's
 * header with its delimiter row, each body row and each code line count as one unit. The range
 * test joins such cuts over several segments. The last test feeds one chat to both the answer and
 * the question functions, so the two are checked against the same turns.
 */
#include "node/core/transcript/memo_extract.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace varnel::core {
namespace VARNEL_UNITY_ID {

using wire::WireSegment;

TEST(MemoExtract, SliceKeepsFencesAndTableHeadersWhole) {
  const std::string text =
      "Intro\n"               // 0  unit 0
      "\n"                    // 1
      "| h | i |\n"           // 2  unit 1 (header)
      "|---|---|\n"           // 3
      "| 1 | 2 |\n"           // 4  unit 2
      "| 3 | 4 |\n"           // 5  unit 3
      "\n"                    // 6
      "```sh\n"               // 7
      "one\n"                 // 8  unit 4
      "two\n"                 // 9  unit 5
      "```\n"                 // 10
      "\n"                    // 11
      "End\n";                // 12 unit 6
  struct Case {
    const char* name;
    std::optional<std::int64_t> from;
    std::optional<std::int64_t> to;
    std::optional<std::string> cut;
  };
  // Units inside a table or a code block bring their frame along: unit 3 alone returns the header
  // rows and "| 3 | 4 |". A cut from 5 to 6 runs past the block, so the text's own closing fence
  // and the blank line after it stay in. The whole text comes back without its final newline.
  const std::vector<Case> cases = {
      {"whole", std::nullopt, std::nullopt, text.substr(0, text.size() - 1)},
      {"second body row", 3, 3, "| h | i |\n|---|---|\n| 3 | 4 |"},
      {"header row only", 1, 1, "| h | i |\n|---|---|"},
      {"one code line", 5, 5, "```sh\ntwo\n```"},
      {"reversed", 5, 4, "```sh\none\ntwo\n```"},
      {"from code to after it", 5, 6, "```sh\ntwo\n```\n\nEnd"},
      {"out of range", 0, 7, std::nullopt},
      {"negative", -1, 2, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MemoExtract::slice(text, c.from, c.to), c.cut);
  }
  EXPECT_EQ(MemoExtract::slice("", std::nullopt, std::nullopt), std::nullopt);
}

TEST(MemoExtract, SliceClosesAnUnclosedFenceLikeItsOpening) {
  // Unit 1 is "b" in a block that never closes, so the cut ends with a fence of the same indent
  // and four tildes.
  EXPECT_EQ(MemoExtract::slice("  ~~~~\na\nb", 1, 1), "  ~~~~\nb\n  ~~~~");
  // The list marker becomes spaces in the closing fence; a repeated "- " would start a new list
  // item.
  EXPECT_EQ(MemoExtract::slice("> - ```\n>   x", 0, 0), "> - ```\n>   x\n>   ```");
  EXPECT_EQ(MemoExtract::fence(""), "```");
  EXPECT_EQ(MemoExtract::fence("plain"), "```");
}

TEST(MemoExtract, SliceOfCrLfTextCutsTheSameLines) {
  // Unit 1 is the two-line paragraph. CRLF, LF and lone CR all count as line breaks, and the cut
  // joins its lines with "\n".
  EXPECT_EQ(MemoExtract::slice("a\r\n\r\nb\r\nc\r\n\r\nd", 1, 1), "b\nc");
  EXPECT_EQ(MemoExtract::slice("a\n\nb\nc\n\nd", 1, 1), "b\nc");
  EXPECT_EQ(MemoExtract::slice("a\r\rb\rc\r\rd", 1, 1), "b\nc");
}

TEST(MemoExtract, RangeOverSegments) {
  const wire::WireMemoLine from{.segment = "s1", .line = 1};
  const wire::WireMemoLine to{.segment = "s3", .line = 0};
  const std::vector<wire::WireMemoText> texts = {{.segment = "s1", .text = "a\n\nb"},
                                                 {.segment = "s2", .text = "client"},
                                                 {.segment = "s3", .text = "c\n\nd"}};
  const std::unordered_map<std::string, std::string> known = {{"s2", "node's own"}};
  // The first segment is cut from unit 1 to its end, the last from its start to unit 0, and the
  // middle one is taken whole.
  EXPECT_EQ(MemoExtract::range(from, to, texts, known),
            (std::vector<std::string>{"b", "node's own", "c"}));
  EXPECT_EQ(MemoExtract::range({.segment = "x", .line = 0}, to, texts, known), std::nullopt);
  auto noUnits = texts;
  noUnits[1].text = "";
  // The map of known texts is empty here, so the client's empty text is used; having no units, it
  // fails the whole range.
  EXPECT_EQ(MemoExtract::range(from, to, noUnits, {}), std::nullopt);
  EXPECT_EQ(MemoExtract::range(from, {.segment = "s1", .line = 1}, {texts[0]}, {}),
            (std::vector<std::string>{"b"}));
  EXPECT_EQ(MemoExtract::range(from, to, {}, {}), std::nullopt);
}

WireSegment segment(std::string id, WireSegment::Kind kind, std::optional<std::string> text) {
  WireSegment s;
  s.id = std::move(id);
  s.kind = kind;
  s.text = std::move(text);
  return s;
}

TEST(MemoExtract, AnswerGathersTheTurnAndQuestionCaptionsIt) {
  using Kind = WireSegment::Kind;
  std::vector<WireSegment> chat = {
      segment("u1", Kind::User, "first line\r\nsecond"),
      segment("a1", Kind::Assistant, "one"),
      segment("t1", Kind::Tools, std::nullopt),
      segment("a2", Kind::Assistant, "  \n "),
      segment("q1", Kind::User, "queued"),
      segment("a3", Kind::Assistant, "two"),
      segment("a4", Kind::Assistant, "live"),
      segment("u2", Kind::User, std::string(100, 'x')),
      segment("a5", Kind::Assistant, "three"),
  };
  // A queued message does not end the turn: "one" and "two" are gathered from both sides of it,
  // while blank a2 and live a4 are left out.
  chat[4].pending = WireSegment::Pending::Queued;
  chat[6].live = true;
  EXPECT_EQ(MemoExtract::answer("a3", chat), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(MemoExtract::answer("nope", chat), std::nullopt);
  EXPECT_EQ(MemoExtract::question("a3", chat), "first line");
  // The 100 characters are cut to 79 plus the ellipsis, which counts towards the limit of 80.
  EXPECT_EQ(MemoExtract::question("a5", chat), std::string(79, 'x') + "…");
  EXPECT_EQ(MemoExtract::question("u1", chat), std::nullopt);
  EXPECT_FALSE(MemoExtract::selectable(chat[6]));
  EXPECT_TRUE(MemoExtract::selectable(chat[1]));
}

}  // namespace
}  // namespace varnel::core
