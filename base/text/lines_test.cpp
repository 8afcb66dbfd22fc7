/*
 * Runs both splitters over tables of named texts and compares the returned views, in order, with
 * the expected pieces. Similar inputs appear in both tables, which brings out the contrast:
 * splitLines keeps blank lines and ignores U+2028, nonEmptyLines does the reverse.
 */
#include "base/text/lines.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace varnel::base::text {
namespace VARNEL_UNITY_ID {

TEST(Lines, SplitOnEachKindOfBreak) {
  struct Case {
    const char* name;
    // The case owns its text, so the views returned by the splitter stay valid during the
    // comparison.
    std::string text;
    std::vector<std::string_view> lines;
  };
  // In "a\r\r\nb" the first CR stands alone and the second pairs with the LF: two breaks, three
  // lines.
  const std::vector<Case> cases = {
      {"empty", "", {""}},
      {"one line", "abc", {"abc"}},
      {"all three breaks", "a\r\nb\rc\nd", {"a", "b", "c", "d"}},
      {"trailing break", "a\n", {"a", ""}},
      {"crlf is one break", "\r\n", {"", ""}},
      {"lf cr is two", "\n\r", {"", "", ""}},
      {"cr cr lf", "a\r\r\nb", {"a", "", "b"}},
      {"blank lines kept", "a\n\nb", {"a", "", "b"}},
      {"unicode line separator does not split", "a\u2028b", {"a\u2028b"}},
      {"korean", "첫 줄\r\n둘째 줄", {"첫 줄", "둘째 줄"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(splitLines(c.text), c.lines);
  }
}

TEST(Lines, NonEmptyLinesSplitOnEveryUnicodeNewlineAndDropBlanks) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string_view> lines;
  };
  // Only line breaks are dropped as blank; a piece holding just a space is not empty and stays.
  const std::vector<Case> cases = {
      {"empty", "", {}},
      {"only breaks", "\r\n\n\r", {}},
      {"crlf and blank lines", "a\r\n\nb\n", {"a", "b"}},
      {"vt ff nel ls ps", "a\vb\fc\u0085d\u2028e\u2029f", {"a", "b", "c", "d", "e", "f"}},
      {"spaces are kept", " a \n ", {" a ", " "}},
      {"korean", "첫 줄\u2028둘째 줄", {"첫 줄", "둘째 줄"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(nonEmptyLines(c.text), c.lines);
  }
}

}  // namespace
}  // namespace varnel::base::text
