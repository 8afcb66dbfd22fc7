/*
 * Runs tables of named inputs through the case-mapping functions and compares complete results.
 * One table checks lower-casing and folding side by side, and another checks searching, where the
 * expected value is a byte range in the original haystack, not in its folded form. ASCII-only
 * lowering has direct checks of its own. The rows share no state, so a new one can go anywhere in
 * its table.
 */
#include "base/text/case_mapping.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace varnel::base::text {
namespace VARNEL_UNITY_ID {

// The rows where the last two columns differ show how lower-casing and folding part. In "ΣΑΣ Σ"
// the sigma ending the word lower-cases to ς while the lone one becomes σ, but folding gives σ for
// both. Likewise ß survives lower-casing and folds to "ss".
TEST(CaseMapping, LowercasedUsesFullMappingInTheRootLocale) {
  struct Case {
    const char* name;
    std::string text;
    std::string lower;
    std::string folded;
  };
  const std::vector<Case> cases = {
      {"ascii", "Hello WORLD 123", "hello world 123", "hello world 123"},
      {"latin accents", "ÀÉÎ", "àéî", "àéî"},
      {"sharp s", "Straße", "straße", "strasse"},
      {"dotted capital i", "\u0130", "i\u0307", "i\u0307"},
      {"capital i stays dotted", "I", "i", "i"},
      {"final sigma", "ΣΑΣ Σ", "σας σ", "σασ σ"},
      {"fullwidth", "ＡＢ", "ａｂ", "ａｂ"},
      {"ligature", "\uFB01", "\uFB01", "fi"},
      {"korean has no case", "한국어", "한국어", "한국어"},
      {"ill-formed byte repaired", "A\xFF", "a\uFFFD", "a\uFFFD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(lowercased(c.text), c.lower);
    EXPECT_EQ(caseFolded(c.text), c.folded);
  }
}

TEST(CaseMapping, AsciiLowercasedTouchesOnlyAsciiLetters) {
  // '@' and '[' are the direct neighbours of 'A' and 'Z' in ASCII, so a range check that is off by
  // one would alter them here.
  EXPECT_EQ(asciiLowercased("Content-TYPE: 1@[Z]"), "content-type: 1@[z]");
  // Non-ASCII bytes, even ill-formed ones, pass through unchanged.
  EXPECT_EQ(asciiLowercased("ÀÉ \u0130 ＡＢ A\xFF"), "ÀÉ \u0130 ＡＢ a\xFF");
  EXPECT_EQ(asciiLowercased(""), "");
}

TEST(CaseMapping, FindCaseInsensitive) {
  // Both strings spell the same three syllables. The composed form takes 3 × 3 = 9 bytes, the jamo
  // form 8 × 3 = 24, which is why a 9-byte needle can report a 24-byte match.
  const std::string hanComposed = "\uD55C\uAD6D\uC5B4";
  const std::string hanJamo = "\u1112\u1161\u11AB\u1100\u116E\u11A8\u110B\u1165";
  struct Case {
    const char* name;
    std::string haystack;
    std::string needle;
    std::optional<ByteRange> found;
  };
  // Offsets and lengths count UTF-8 bytes. In "Die Straße" the match starts after four ASCII bytes
  // and covers "Stra" (4), ß (2) and "e" (1), giving {4, 7}.
  const std::vector<Case> cases = {
      {"ascii", "Hello WORLD", "world", ByteRange{6, 5}},
      {"first of several", "aAaA", "AA", ByteRange{0, 2}},
      {"not there", "Hello", "help", std::nullopt},
      {"empty needle", "abc", "", std::nullopt},
      {"empty haystack", "", "a", std::nullopt},
      {"sharp s matches ss", "Die Straße", "STRASSE", ByteRange{4, 7}},
      {"ss matches sharp s", "STRASSE", "straße", ByteRange{0, 7}},
      {"half of sharp s is no match", "xß", "s", std::nullopt},
      {"later whole match after a split one", "ßs", "s", ByteRange{2, 1}},
      {"sigma forms", "ΣΟΦΙΑ ΟΔΟΣ", "οδος", ByteRange{11, 8}},
      {"accented letters", "CAFÉ", "café", ByteRange{0, 5}},
      {"composed needle, decomposed text", "cafe\u0301!", "CAFÉ", ByteRange{0, 6}},
      {"base letter alone is not found", "cafe\u0301", "cafe", std::nullopt},
      {"hangul composed in jamo", "말 " + hanJamo, hanComposed, ByteRange{4, 24}},
      {"hangul jamo in composed", hanComposed, "\u1100\u116E\u11A8", ByteRange{3, 3}},
      {"syllable prefix is not a match", "\uD55C", "\uD558", std::nullopt},  // 하 in 한
      {"emoji inside zwj sequence", "👩‍💻", "👩", std::nullopt},
      {"whole zwj sequence", "a👩‍💻b", "👩‍💻", ByteRange{1, 11}},
      {"fullwidth", "ＡＢＣ", "ｂ", ByteRange{3, 3}},
      {"iota subscript folds to iota", "\u1FB3", "ΑΙ", ByteRange{0, 3}},
      // 가 and 뀀 are 1024 apart: keys remembered for one must not answer for the other.
      {"scalars sharing a key slot", "가뀀가뀀", "뀀가뀀", ByteRange{3, 9}},
      {"same slot, no match", "가가", "뀀", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(findCaseInsensitive(c.haystack, c.needle), c.found);
    // The yes-or-no form must agree with the range form on every row, including the empty needle,
    // which counts as not found.
    EXPECT_EQ(containsCaseInsensitive(c.haystack, c.needle), c.found.has_value());
  }
}

}  // namespace
}  // namespace varnel::base::text
