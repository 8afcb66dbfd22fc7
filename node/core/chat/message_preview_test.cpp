/*
 * Checks MessagePreview::line() from the outside: one table of messages covers the choice of line
 * and the removal of markup, and a second test covers the cut. The table runs with a limit longer
 * than its texts, so a failure there points at selection or stripping and not at the cut.
 */
#include "node/core/chat/message_preview.h"

#include <gtest/gtest.h>

#include <string>

namespace varnel::core {
namespace VARNEL_UNITY_ID {

std::string repeated(std::string_view piece, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += piece;
  return out;
}

TEST(MessagePreview, PicksTheFirstProseLine) {
  struct Case {
    const char* name;
    std::optional<std::string> text;
    std::optional<std::string> expected;
  };
  // Several rows pin the edges of the patterns. Seven hashes stay text because a heading allows
  // six at most before its space, and "__a__b" stays because a letter follows the closing marker.
  const Case cases[] = {
      {"absent", std::nullopt, std::nullopt},
      {"empty", "", std::nullopt},
      {"blank lines", "\n  \n\t\r\n", std::nullopt},
      {"plain", "Hello there", "Hello there"},
      {"heading then body", "# Title\nBody text", "Body text"},
      {"only headings give the first", "# Title\n## Sub", "Title"},
      {"heading needs a space", "#hashtag here", "#hashtag here"},
      {"seven hashes are no heading", "####### deep", "####### deep"},
      {"fenced block skipped", "```cpp\nint x;\n```\nAfter the code", "After the code"},
      {"tilde fence", "~~~\ncode\n~~~\nprose", "prose"},
      {"indented fence", "  ```\ncode\n  ```\nprose", "prose"},
      {"unclosed fence hides the rest", "# Head\n```\nnever shown", "Head"},
      {"unclosed fence and no heading", "```\nnever shown", std::nullopt},
      {"rules skipped", "---\n***\n_ _ _\n| --- | :---: |\nafter", "after"},
      {"table row", "| a | b |", "a \u00B7 b"},
      {"table row with empty cells", "|| a |  | b", "a \u00B7 b"},
      {"markup stripped", "> - [x] **Done** with [docs](u) and ![img](p)",
       "Done with docs and img"},
      {"ordered list", "12) step ~~one~~ `two`", "step one two"},
      {"nested prefixes", "> > 1. deep", "deep"},
      {"single underscores kept", "snake_case and __init__", "snake_case and init"},
      {"star emphasis", "an *important* (*note*) here", "an important (note) here"},
      {"stars without space before", "2*3*4", "2*3*4"},
      {"underscore strong needs a boundary after", "__a__b", "__a__b"},
      {"empty link text is no link", "[](u) rest", "[](u) rest"},
      {"spaces collapse", "a   b\t\tc", "a b c"},
      {"markup-only line skipped", "**\n> \nreal", "real"},
      {"CRLF lines", "\r\n# T\r\nline\r\n", "line"},
      {"line separator splits", "first\u2028second", "first"},
      {"no-break space collapses", "a\u00A0\u00A0b", "a b"},
      {"heading is not the preview when prose follows later", "## H\n```\nx\n```\n- item", "item"},
  };
  for (const Case& c : cases) {
    // Adds the row's name to a failure message, as all rows share one assertion.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MessagePreview::line(c.text, 200), c.expected);
  }
}

TEST(MessagePreview, CutsToTheLimitInCharacters) {
  // Each of these characters takes three bytes in UTF-8, so 600 bytes still fit a limit of 200. A
  // text of exactly the limit gets no ellipsis.
  const std::string exactly = repeated("가", 200);
  EXPECT_EQ(MessagePreview::line(exactly, 200), exactly);
  // The ellipsis comes on top of the limit: 200 letters are kept and the result has 201
  // characters.
  EXPECT_EQ(MessagePreview::line(repeated("a", 250), 200), repeated("a", 200) + "…");
  // A family emoji is one character.
  const std::string family = "👩‍👩‍👧";
  EXPECT_EQ(MessagePreview::line(repeated(family, 121), 120), repeated(family, 120) + "…");
  // The limit applies after stripping: the text is "Done and more" by then, and its first four
  // characters are "Done".
  EXPECT_EQ(MessagePreview::line("**Done** and more", 4), "Done…");
}

}  // namespace
}  // namespace varnel::core
