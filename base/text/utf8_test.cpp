/*
 * Checks the UTF-8 functions against hand-written byte strings and, for backward decoding, against
 * the forward iterator on generated bytes. The tests share kFffd and replacements() to spell out
 * the expected output for ill-formed input. The table-driven tests name the failing row through
 * SCOPED_TRACE, and no test depends on another having run.
 */
#include "base/text/utf8.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace varnel::base::text {
namespace VARNEL_UNITY_ID {

const std::string kFffd = "\xEF\xBF\xBD";

std::string replacements(int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += kFffd;
  return out;
}

// The row has no validity flag: the test derives it by comparing bytes with decoded.
struct LossyCase {
  const char* name;
  std::string bytes;
  std::string decoded;
};

// A subpart is the longest run that could still begin a well-formed sequence, and it becomes one
// U+FFFD. F0 9F 98 lacks only its last byte, so it gives one. In ED A0 80, A0 may not follow ED,
// so ED stands alone and A0 and 80 are stray continuations: three in all.
TEST(Utf8, DecodeLossyReplacesEachMaximalSubpart) {
  // The literals split after \xFF and \x98 because a hex escape takes in all hex digits that
  // follow, here the b and the A. The text with a NUL passes its length, since construction from a
  // plain literal would stop at the NUL.
  const std::vector<LossyCase> cases = {
      {"empty", "", ""},
      {"ascii and nul", std::string("a\0b", 3), std::string("a\0b", 3)},
      {"well formed", "caf\xC3\xA9 \xED\x95\x9C \xF0\x9F\x98\x80", "caf\xC3\xA9 \xED\x95\x9C \xF0\x9F\x98\x80"},
      {"highest scalars", "\xEF\xBF\xBF\xF4\x8F\xBF\xBF", "\xEF\xBF\xBF\xF4\x8F\xBF\xBF"},
      // The Unicode standard's own example of maximal subparts.
      {"standard example", "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
       "a" + replacements(3) + "b" + kFffd + "c" + replacements(2) + "d"},
      {"lone continuation", "\x80", kFffd},
      {"invalid byte", "a\xFF" "b", "a" + kFffd + "b"},
      {"overlong two-byte", "\xC0\xAF", replacements(2)},
      {"overlong three-byte", "\xE0\x80\xAF", replacements(3)},
      {"overlong four-byte", "\xF0\x8F\xBF\xBF", replacements(4)},
      {"surrogate", "\xED\xA0\x80", replacements(3)},
      {"above U+10FFFF", "\xF4\x90\x80\x80", replacements(4)},
      {"F5 lead", "\xF5\x80", replacements(2)},
      {"truncated emoji at end", "\xF0\x9F\x98", kFffd},
      {"truncated emoji before ascii", "\xF0\x9F\x98" "A", kFffd + "A"},
      {"truncated three-byte then lead", "\xE2\x82\xF0\x9F\x98\x80", kFffd + "\xF0\x9F\x98\x80"},
      {"valid then stray continuation", "\xE2\x82\xAC\xAC", "\xE2\x82\xAC" + kFffd},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decodeUtf8Lossy(c.bytes), c.decoded);
    // A replacement changes the bytes, so input that comes back unchanged was valid.
    EXPECT_EQ(isValidUtf8(c.bytes), c.bytes == c.decoded);
    EXPECT_TRUE(isValidUtf8(decodeUtf8Lossy(c.bytes)));
  }
}

TEST(Utf8, FirstInvalidGivesTheByteOffset) {
  EXPECT_EQ(firstInvalidUtf8("plain ascii text, long enough for blocks"), std::nullopt);
  // Sixteen ASCII bytes take offsets 0 to 15, and the lead byte cut off by the end of the text is
  // reported at its own position.
  EXPECT_EQ(firstInvalidUtf8("abcdefghijklmnop\xC3"), 16u);
  EXPECT_EQ(firstInvalidUtf8("\xED\x95\x9C\xED\xA0\x80"), 3u);
  // The offset counts bytes, not scalars: 8 letters, 2 bytes for the accented letter and 9 more
  // letters put the stray byte at 19.
  EXPECT_EQ(firstInvalidUtf8("abcdefgh\xC3\xA9ijklmnopq\x80"), 19u);
}

TEST(Utf8, ScalarsIterateWithOffsets) {
  const std::string text = "a\xED\x95\x9C\xF0\x9F\x98\x80\xFF";
  std::vector<Scalar> scalars;
  for (const Scalar& s : Utf8Scalars(text)) scalars.push_back(s);
  // Each offset is the previous offset plus the previous length: 0+1, 1+3, 4+4. The ill-formed
  // byte keeps its real length of 1, although U+FFFD itself would encode to three.
  const std::vector<Scalar> expected = {
      {U'a', 0, 1, true},
      {U'\uD55C', 1, 3, true},
      {U'\U0001F600', 4, 4, true},
      {kReplacementCharacter, 8, 1, false},
  };
  EXPECT_EQ(scalars, expected);
  EXPECT_EQ(scalarCount(text), 4u);
  EXPECT_EQ(scalarCount(""), 0u);
  // Sixteen digits plus two, as the overlong pair counts as two ill-formed subparts.
  EXPECT_EQ(scalarCount("0123456789abcdef\xC0\xAF"), 18u);
}

TEST(Utf8, EncodeAtEveryLengthBoundary) {
  struct Case {
    char32_t scalar;
    std::string bytes;
  };
  // The values sit on both sides of the steps from one to two, two to three and three to four
  // bytes, then just outside the scalar range.
  const std::vector<Case> cases = {
      {0x0, std::string(1, '\0')},
      {0x7F, "\x7F"},
      {0x80, "\xC2\x80"},
      {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"},
      {0xD55C, "\xED\x95\x9C"},
      {0xFFFF, "\xEF\xBF\xBF"},
      {0x10000, "\xF0\x90\x80\x80"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
      {0xD800, kFffd},      // a surrogate is not a scalar
      {0xDFFF, kFffd},
      {0x110000, kFffd},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<std::uint32_t>(c.scalar));
    EXPECT_EQ(encodeUtf8(c.scalar), c.bytes);
    // Only scalars survive the round trip: 0xD800 encodes as U+FFFD and would decode to that
    // instead.
    if (isScalarValue(c.scalar)) {
      EXPECT_EQ(decodeScalar(c.bytes, 0).value, c.scalar);
    }
  }
}

// Walking backwards must split ill-formed bytes exactly as walking forwards does,
// or trimming from the end would disagree with everything else.
TEST(Utf8, DecodeBeforeAgreesWithForwardDecoding) {
  // The fixed seed gives the same inputs on each run, so a failure can be reproduced.
  std::mt19937 random(20240611);
  // Continuation bytes lie at the edges of the narrowed second-byte ranges, such as 9F and A0
  // around the limit after ED. Random picks from this pool hit near-valid sequences far more often
  // than uniform bytes would.
  const unsigned char pool[] = {'a',  0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC2,
                                0xDF, 0xE0, 0xE1, 0xED, 0xEF, 0xF0, 0xF1, 0xF4, 0xF5};
  for (int round = 0; round < 20000; ++round) {
    std::string bytes;
    const int length = 1 + static_cast<int>(random() % 9);
    for (int i = 0; i < length; ++i) {
      bytes.push_back(static_cast<char>(pool[random() % sizeof pool]));
    }
    std::vector<Scalar> forward;
    for (const Scalar& s : Utf8Scalars(bytes)) forward.push_back(s);
    std::vector<Scalar> backward;
    for (std::size_t end = bytes.size(); end > 0;) {
      const Scalar s = decodeScalarBefore(bytes, end);
      backward.insert(backward.begin(), s);
      // The start of this scalar is the end of the one before it. The loop finishes only if the
      // offset is below end on each step. For E1 80, the first step must return offset 0 and
      // length 2, not the 80 alone.
      end = s.offset;
    }
    ASSERT_EQ(forward, backward) << testing::PrintToString(bytes);
  }
}

}  // namespace
}  // namespace varnel::base::text
