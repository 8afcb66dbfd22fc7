/*
 * Checks the parser, the address linker and the unit index against tables of inputs with their
 * exact expected values. Small helpers build the expected runs, blocks and units, and each table
 * is run in a loop that names the failing case. The last test parses the same text with blocks()
 * and units() and follows every unit path through the block tree, which checks that the two
 * results stay in step even for extremely nested input.
 */
#include "node/core/markdown/markdown_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "node/core/markdown/auto_link.h"

namespace varnel::core {
namespace VARNEL_UNITY_ID {

using Style = InlineRun::Style;
using Block = MarkdownBlock;

// The helpers set style and link explicitly because runs are compared on all their fields; a
// leftover style or link fails a case.
InlineRun plain(std::string text) { return InlineRun{.text = std::move(text), .style = {}, .link = {}}; }
InlineRun styled(std::string text, std::uint8_t style) {
  return InlineRun{.text = std::move(text), .style = Style{style}, .link = {}};
}
InlineRun linked(std::string text, std::string link) {
  return InlineRun{.text = std::move(text), .style = {}, .link = std::move(link)};
}
// Wraps the runs in the Block variant, so that paragraphs can stand next to other block kinds in
// one expected list.
Block paragraph(std::vector<InlineRun> runs) { return Block::Paragraph{.runs = std::move(runs)}; }

TEST(MarkdownBlocks, BlockKinds) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<Block> blocks;
  };
  // The fence without info holds "x" and a blank line: only the newline before the closing fence
  // is removed, so "x\n" is expected. The table's third column has no colon in its delimiter and
  // expects no alignment.
  const std::vector<Case> cases = {
      {"empty", "", {}},
      {"heading", "## Two", {Block::Heading{.level = 2, .runs = {plain("Two")}}}},
      {"setext heading", "One\n===", {Block::Heading{.level = 1, .runs = {plain("One")}}}},
      {"fenced code with info", "```diff\nlet a = 1\n```",
       {Block::Code{.language = "diff", .text = "let a = 1"}}},
      {"fence without info", "```\nx\n\n```", {Block::Code{.language = std::nullopt, .text = "x\n"}}},
      {"indented code", "    a\n    b", {Block::Code{.language = std::nullopt, .text = "a\nb"}}},
      {"html block", "<div>x</div>", {paragraph({plain("<div>x</div>")})}},
      {"ordered list from 3", "3. a\n4. b",
       {Block::List{.ordered = true, .start = 3,
                    .items = {{paragraph({plain("a")})}, {paragraph({plain("b")})}}}}},
      {"bullet list", "- a\n- b",
       {Block::List{.ordered = false, .start = 1,
                    .items = {{paragraph({plain("a")})}, {paragraph({plain("b")})}}}}},
      {"checked task", "- [x] done",
       {Block::List{.ordered = false, .start = 1, .items = {{paragraph({plain("☑ done")})}}}}},
      {"open task", "- [ ] later",
       {Block::List{.ordered = false, .start = 1, .items = {{paragraph({plain("☐ later")})}}}}},
      {"quote", "> a\n>\n> ---", {Block::Quote{.blocks = {paragraph({plain("a")}), Block::Rule{}}}}},
      {"rule", "***", {Block::Rule{}}},
      {"table", "| a | b | c |\n|:-|:-:|--|\n| 1 | **2** | 3 |",
       {Block::Table{.alignments = {TableAlignment::Left, TableAlignment::Center, std::nullopt},
                     .header = {{plain("a")}, {plain("b")}, {plain("c")}},
                     .rows = {{{plain("1")}, {styled("2", Style::bold)}, {plain("3")}}}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MarkdownParser::blocks(c.text), c.blocks);
  }
}

TEST(MarkdownBlocks, InlineRuns) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<InlineRun> runs;
  };
  // Each text must form exactly one paragraph, since only the runs of the first block are
  // compared. The two script cases differ: a link keeps its label as plain text, while an image
  // without alt text shows its source.
  const std::vector<Case> cases = {
      {"bold then plain", "**a** b", {styled("a", Style::bold), plain(" b")}},
      {"soft break joins", "a\nb", {plain("a\nb")}},
      {"styles accumulate", "*a **b***",
       {styled("a ", Style::italic), styled("b", Style::italic | Style::bold)}},
      {"strikethrough and code", "~~x~~ `y`",
       {styled("x", Style::strikethrough), plain(" "), styled("y", Style::code)}},
      {"link", "[site](https://a.b)", {linked("site", "https://a.b")}},
      {"image without alt", "![](pic.png)", {linked("pic.png", "pic.png")}},
      {"image with alt", "![cat](pic.png)", {linked("cat", "pic.png")}},
      {"smart punctuation", "\"a\" -- b...", {plain("“a” – b…")}},
      {"script link keeps its text only", "[click](javascript:alert(1))", {plain("click")}},
      {"script image source stays text", "![](JavaScript:alert(1))", {plain("JavaScript:alert(1)")}},
      {"data link", "[x](data:text/html;base64,AAAA)", {plain("x")}},
      {"autolinked inside text", "see https://a.b.", {plain("see "), linked("https://a.b", "https://a.b"), plain(".")}},
      {"code span is never linked", "`https://a.b`", {styled("https://a.b", Style::code)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto blocks = MarkdownParser::blocks(c.text);
    // Stops this test before blocks[0] is read, which would be out of range for an empty result.
    ASSERT_EQ(blocks.size(), 1u);
    const auto* p = blocks[0].as<Block::Paragraph>();
    // The pointer is used on the next line, so a block of another kind has to end the test here.
    ASSERT_TRUE(p);
    EXPECT_EQ(p->runs, c.runs);
  }
}

TEST(MarkdownBlocks, ScriptSchemesAreNotLinks) {
  // Covers leading blanks, mixed case and a tab inside the scheme, which must not hide a script
  // scheme, and the two kinds of data target that are refused: non-images and SVG.
  for (std::string_view target : {"javascript:x", " JavaScript:x", "java\tscript:x", "vbscript:x",
                                  "data:text/html,x", "data:image/svg+xml,x"}) {
    SCOPED_TRACE(std::string(target));
    EXPECT_FALSE(MarkdownParser::isSafeLink(target));
  }
  // "pic.png" and "#top" have no colon at all. In "a/b:c" the part before the colon is "a/b",
  // which matches no refused scheme.
  for (std::string_view target : {"https://a.b", "pic.png", "mailto:a@b", "data:image/png;base64,AA",
                                  "a/b:c", "#top"}) {
    SCOPED_TRACE(std::string(target));
    EXPECT_TRUE(MarkdownParser::isSafeLink(target));
  }
}

TEST(AutoLink, BareAddresses) {
  struct Case {
    std::string text;
    std::vector<InlineRun> runs;
  };
  const std::vector<Case> cases = {
      {"(https://a.b/c(d))", {plain("("), linked("https://a.b/c(d)", "https://a.b/c(d)"), plain(")")}},
      {"www.a.b", {linked("www.a.b", "https://www.a.b")}},
      {"Www.A.b", {linked("Www.A.b", "https://Www.A.b")}},
      {"xhttps://a.b", {plain("xhttps://a.b")}},
      {"https:// a", {plain("https:// a")}},
      {"https://a.b에서 확인", {linked("https://a.b", "https://a.b"), plain("에서 확인")}},
      {"https://a.b/경로 x", {linked("https://a.b/경로", "https://a.b/경로"), plain(" x")}},
      {"a http://x.y/\"q\" b", {plain("a "), linked("http://x.y/\"q", "http://x.y/\"q"), plain("\" b")}},
      {"two: https://a.b, https://c.d!", {plain("two: "), linked("https://a.b", "https://a.b"),
                                          plain(", "), linked("https://c.d", "https://c.d"), plain("!")}},
      {"「https://a.b」", {plain("「"), linked("https://a.b", "https://a.b"), plain("」")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Calls AutoLink directly, without the parser, so smart punctuation does not alter the
    // straight quotes in the input.
    EXPECT_EQ(AutoLink::runs(plain(c.text)), c.runs);
  }
  // The run links to "x" although its text is an address; it must come back unchanged, with
  // neither a new target nor a split.
  EXPECT_EQ(AutoLink::runs(linked("https://a.b", "x")), (std::vector<InlineRun>{linked("https://a.b", "x")}));
}

// Lines count from 0 and the last one is included, so a block on a single line has first equal to
// last.
MarkdownUnit unit(std::vector<int> path, std::optional<int> part, int first, int last,
                  MarkdownUnit::Wrap wrap = {}) {
  return MarkdownUnit{.path = std::move(path), .part = part,
                      .lines = {.first = first, .last = last}, .wrap = wrap};
}
// An empty close stands for a fence that runs to the end of the text without a closing line.
MarkdownUnit::Wrap code(int open, std::optional<int> close) {
  return MarkdownUnit::Wrap{.value = MarkdownUnit::Wrap::Code{.open = open, .close = close}};
}
MarkdownUnit::Wrap table(int header, int delimiter) {
  return MarkdownUnit::Wrap{.value = MarkdownUnit::Wrap::Table{.header = header, .delimiter = delimiter}};
}

TEST(MarkdownUnits, UnitsOfEachBlockKind) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<MarkdownUnit> units;
  };
  const std::vector<Case> cases = {
      {"one paragraph", "Hello", {unit({0}, std::nullopt, 0, 0)}},
      {"paragraph over lines", "a\n\nb\n\nc\nd\ne", {unit({0}, std::nullopt, 0, 0), unit({1}, std::nullopt, 2, 2),
                                                      unit({2}, std::nullopt, 4, 6)}},
      {"closed fence", "a\n\n```\nx\ny\n```\n",
       {unit({0}, std::nullopt, 0, 0), unit({1}, 0, 3, 3, code(2, 5)), unit({1}, 1, 4, 4, code(2, 5))}},
      {"fence never closed", "```\nx\ny", {unit({0}, 0, 1, 1, code(0, std::nullopt)), unit({0}, 1, 2, 2, code(0, std::nullopt))}},
      {"indented code", "p\n\n\n\n\n\n\n    a\n    b\n    c",
       {unit({0}, std::nullopt, 0, 0), unit({1}, 0, 7, 7), unit({1}, 1, 8, 8), unit({1}, 2, 9, 9)}},
      {"indented code then blank lines is not a fence", "    a\n    b\n\n\n",
       {unit({0}, 0, 0, 0), unit({0}, 1, 1, 1)}},
      {"empty fence", "```\n```", {}},
      {"table", "| a | b |\n|---|---|\n| 1 | 2 |\n| 3 | 4 |",
       {unit({0}, 0, 0, 0, table(0, 1)), unit({0}, 1, 2, 2, table(0, 1)), unit({0}, 2, 3, 3, table(0, 1))}},
      {"list", "- a\n- b", {unit({0, 0, 0}, std::nullopt, 0, 0), unit({0, 1, 0}, std::nullopt, 1, 1)}},
      {"quote", "> a", {unit({0, 0}, std::nullopt, 0, 0)}},
      {"rule and html", "---\n\n<p>x</p>", {unit({0}, std::nullopt, 0, 0), unit({1}, std::nullopt, 2, 2)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MarkdownParser::units(c.text), c.units);
  }
}

TEST(MarkdownUnits, IndexFindsTheFirstUnitOfAPathAndPart) {
  // Positions 1 and 2 share the path {1} and part 0, so the lookup below must give 1, the earlier
  // one.
  const std::vector<MarkdownUnit> units = {unit({0}, std::nullopt, 0, 0), unit({1}, 0, 1, 1),
                                           unit({1}, 0, 2, 2), unit({1}, 1, 3, 3)};
  const MarkdownUnitIndex index(units);
  EXPECT_EQ(index.index({1}, 0), 1u);
  EXPECT_EQ(index.index({1}, 1), 3u);
  EXPECT_EQ(index.index({0}, std::nullopt), 0u);
  // The unit at {0} has no part, and asking for part 0 must not find it.
  EXPECT_EQ(index.index({0}, 0), std::nullopt);
  EXPECT_EQ(index.index({2}, std::nullopt), std::nullopt);
}

// Every unit's path must address a block of the same walk.
const Block* at(const std::vector<Block>& blocks, const std::vector<int>& path, std::size_t from = 0) {
  // Also ends the recursion for a path that stops at a list item: an item is not a block, so the
  // result is null.
  if (from >= path.size() || path[from] >= static_cast<int>(blocks.size())) return nullptr;
  const Block& block = blocks[static_cast<std::size_t>(path[from])];
  // The last path entry names the block itself; anything before it has to be a quote or a list.
  if (from + 1 == path.size()) return &block;
  if (const auto* quote = block.as<Block::Quote>()) return at(quote->blocks, path, from + 1);
  if (const auto* list = block.as<Block::List>()) {
    if (from + 2 >= path.size() + 1 || path[from + 1] >= static_cast<int>(list->items.size())) return nullptr;
    // A list uses up two entries, the item and the block inside it, whereas a quote uses one. For
    // "- a\n- b" the path {0, 1, 0} picks the list, its second item and that item's paragraph.
    return at(list->items[static_cast<std::size_t>(path[from + 1])], path, from + 2);
  }
  // The path goes on, but this block holds no others, so it does not fit the tree.
  return nullptr;
}

TEST(MarkdownUnits, DeepNestingIsFlattenedAndPathsStayInStepWithBlocks) {
  // The first four inputs repeat one character tens of thousands of times to strain block and
  // inline nesting. The last is shallow and mixes quotes with both list kinds, then adds fenced
  // code, to check paths where one and two entries alternate.
  for (std::string text : {std::string(100000, '>') + " deep", std::string(20000, '-') + " x",
                           std::string(30000, '*') + "a" + std::string(30000, '*'),
                           std::string(50000, '[') + "x" + std::string(50000, ']'),
                           std::string("> - > 1. > a\n> - > 1. > b\n\n```\nq\n```")}) {
    // Only the first 20 characters go into the trace, as the inputs are up to 100,000 characters
    // long.
    SCOPED_TRACE(text.substr(0, 20));
    const auto blocks = MarkdownParser::blocks(text);
    const auto units = MarkdownParser::units(text);
    // Without this check an empty list would skip the loop and the test would pass without
    // comparing anything.
    ASSERT_FALSE(units.empty());
    for (const MarkdownUnit& u : units) {
      const Block* block = at(blocks, u.path);
      // Has to stop the test, because the next line reads through the pointer.
      ASSERT_NE(block, nullptr);
      // Containers get no unit of their own, and one at the depth limit has become a paragraph in
      // the block tree.
      EXPECT_FALSE(block->is<Block::List>() || block->is<Block::Quote>());
      // Each of the 48 levels adds at most two entries, a list and its item, and the block at the
      // limit adds one more: 2 * 48 + 1 = 97.
      EXPECT_LE(u.path.size(), static_cast<std::size_t>(2 * MarkdownParser::maxDepth + 1));
    }
  }
}

}  // namespace
}  // namespace varnel::core
