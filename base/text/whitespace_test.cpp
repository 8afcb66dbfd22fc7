/*
 * Checks trimming at both ends with the two built-in sets and with caller-supplied predicates,
 * then removal throughout a text. The inputs mix multi-byte white space, lookalikes that must
 * stay, and ill-formed bytes.
 */
#include "base/text/whitespace.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace varnel::base::text {
namespace VARNEL_UNITY_ID {

TEST(Whitespace, TrimBothSets) {
  struct Case {
    const char* name;
    std::string text;
    std::string whitespaceTrimmed;
    std::string allTrimmed;
  };
  // A kept scalar shields what lies behind it: in the tab and line feed row the inline set stops
  // at the line feed, so the space before it stays too. The truncated row holds the first two
  // bytes of U+3000, which read as U+FFFD and therefore stay.
  const std::vector<Case> cases = {
      {"empty", "", "", ""},
      {"nothing to trim", "a b", "a b", "a b"},
      {"spaces", "  a b  ", "a b", "a b"},
      {"tab and line feed", "\t a \n", "a \n", "a"},
      {"only line breaks", "\n\r\n", "\n\r\n", ""},
      {"only spaces", " \t ", "", ""},
      {"ideographic and no-break space", "\u3000한\u00A0", "한", "한"},
      {"line separators", "\u2028x\u2029", "\u2028x\u2029", "x"},
      {"next line", "\u0085x", "\u0085x", "x"},
      {"vertical tab is a line break", "\vx", "\vx", "x"},
      {"zero width space is not white space", "\u200Ba\u200B", "\u200Ba\u200B", "\u200Ba\u200B"},
      {"mark after a trimmed space stays", " \u0301a", "\u0301a", "\u0301a"},
      {"ill-formed byte stops trimming", " a\xFF ", "a\xFF", "a\xFF"},
      {"truncated sequence at the end", " \xE3\x80", "\xE3\x80", "\xE3\x80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(trimmingWhitespace(c.text), c.whitespaceTrimmed);
    EXPECT_EQ(trimmingWhitespaceAndNewlines(c.text), c.allTrimmed);
  }
}

TEST(Whitespace, TrimAnyPredicate) {
  const char32_t dot = U'·';
  // The dot takes two bytes in UTF-8, so the predicate must see whole scalars. The one between the
  // syllables stays because trimming stops at the first kept scalar.
  EXPECT_EQ(trimming("··가·나··", [dot](char32_t c) { return c == dot; }), "가·나");
  EXPECT_EQ(trimming("…abc…", [](char32_t c) { return c == U'…'; }), "abc");
  // The forward pass consumes everything, which leaves the backward pass nothing to do.
  EXPECT_EQ(trimming("xxx", [](char32_t c) { return c == U'x'; }), "");
}

TEST(Whitespace, RemovingEveryWhiteSpace) {
  EXPECT_EQ(removingWhitespace("a b\tc\nd\u3000e\u00A0f\u2028g\r\n"), "abcdefg");
  EXPECT_EQ(removingWhitespace("a\u200Bb"), "a\u200Bb");
  // The ill-formed byte comes out as the original FF, not as the three bytes of U+FFFD.
  EXPECT_EQ(removingWhitespace(" \xFF "), "\xFF");
  EXPECT_EQ(removingWhitespace(""), "");
}

}  // namespace
}  // namespace varnel::base::text
