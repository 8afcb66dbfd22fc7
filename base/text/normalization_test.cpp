/*
 * Exercises both normal forms on Hangul, compares pairs of texts for canonical equivalence, and
 * pins down how ill-formed bytes are treated by the converters and by isNfc.
 */
#include "base/text/normalization.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace varnel::base::text {
namespace VARNEL_UNITY_ID {

// "한국어" as composed syllables and as conjoining jamo (what macOS file names
// and some input methods produce).
const std::string kComposed = "\uD55C\uAD6D\uC5B4";
// The first two syllables end in a consonant and take three jamo each, the last takes two: eight
// in all.
const std::string kJamo = "\u1112\u1161\u11AB\u1100\u116E\u11A8\u110B\u1165";

TEST(Normalization, HangulComposesAndDecomposes) {
  EXPECT_EQ(toNfc(kJamo), kComposed);
  EXPECT_EQ(toNfd(kComposed), kJamo);
  EXPECT_EQ(toNfc(kComposed), kComposed);
  EXPECT_EQ(toNfd(kJamo), kJamo);
  EXPECT_TRUE(isNfc(kComposed));
  EXPECT_FALSE(isNfc(kJamo));
}

TEST(Normalization, CanonicalEquivalence) {
  struct Case {
    const char* name;
    std::string a;
    std::string b;
    bool equivalent;
  };
  // Marks in either order match because NFD sorts them by combining class, putting the dot below
  // (U+0323) before the acute (U+0301). The ligature and the fullwidth letter have only
  // compatibility mappings, which NFC and NFD leave alone.
  const std::vector<Case> cases = {
      {"identical", "abc", "abc", true},
      {"hangul composed and jamo", kComposed, kJamo, true},
      {"hangul in a sentence", "파일 " + kComposed + ".txt", "파일 " + kJamo + ".txt", true},
      {"e acute", "caf\u00E9", "cafe\u0301", true},
      {"angstrom sign", "\u212B", "A\u030A", true},
      {"ring a", "\u00C5", "\u212B", true},
      {"marks in either order", "a\u0323\u0301", "a\u0301\u0323", true},
      {"different letters", "caf\u00E9", "cafe", false},
      {"compatibility is not canonical", "\uFB01", "fi", false},
      {"fullwidth is not canonical", "\uFF21", "A", false},
      {"lv syllable vs lvt", "\uAC00", "\uAC01", false},
      {"empty", "", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(canonicallyEquivalent(c.a, c.b), c.equivalent);
    EXPECT_EQ(canonicallyEquivalent(c.b, c.a), c.equivalent);
    // Texts with equal NFD also have equal NFC, so comparing the composed forms must give the same
    // answer.
    EXPECT_EQ(toNfc(c.a) == toNfc(c.b), c.equivalent);
  }
}

TEST(Normalization, IllFormedInputIsRepairedFirst) {
  // The U+FFFD stands between the letter and the accent, which keeps them from composing into "é".
  EXPECT_EQ(toNfc("e\xFF\u0301"), "e\uFFFD\u0301");
  EXPECT_EQ(toNfd("\xC3"), "\uFFFD");
  EXPECT_FALSE(isNfc("\xC3"));
}

}  // namespace
}  // namespace varnel::base::text
