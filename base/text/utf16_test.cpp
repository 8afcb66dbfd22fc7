/*
 * Checks UTF-16 lengths, offsets in both directions and whole-text conversions, on ASCII, Korean,
 * emoji and ill-formed input. Most tests run a table of cases; the last one ties the conversions
 * to decodeUtf8Lossy by a round trip.
 */
#include "base/text/utf16.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/text/utf8.h"

namespace varnel::base::text {
namespace VARNEL_UNITY_ID {

TEST(Utf16, LengthCountsAstralScalarsAsTwoUnits) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t units;
  };
  // The ZWJ sequence is two astral emoji around one joiner, 2 + 1 + 2 = 5 units; the flag is two
  // astral regional indicators, 4 units.
  const std::vector<Case> cases = {
      {"empty", "", 0},
      {"ascii", "abc", 3},
      {"hangul", "한국어", 3},
      {"decomposed hangul", "\u1112\u1161\u11AB", 3},
      {"emoji", "😀", 2},
      {"flag", "🇰🇷", 4},
      {"zwj sequence", "👩‍💻", 5},
      {"combining mark", "e\u0301", 2},
      {"ill-formed byte is one U+FFFD", "a\xFF", 2},
      {"truncated emoji is one U+FFFD", "\xF0\x9F\x98", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(utf16Length(c.text), c.units);
    // The counting and converting functions must agree, since one only adds up what the other
    // writes.
    EXPECT_EQ(toUtf16(c.text).size(), c.units);
  }
}

TEST(Utf16, OffsetsConvertBothWays) {
  const std::string text = "a😀b";  // bytes 0 | 1..4 | 5; units 0 | 1,2 | 3
  struct Case {
    std::size_t byte;
    std::size_t units;
  };
  // Bytes 2 and 4 fall inside the emoji and count only the "a" before it; 99 lies past the end and
  // counts all four units.
  for (const Case c : std::vector<Case>{{0, 0}, {1, 1}, {2, 1}, {4, 1}, {5, 3}, {6, 4}, {99, 4}}) {
    SCOPED_TRACE(c.byte);
    EXPECT_EQ(utf16OffsetOfByte(text, c.byte), c.units);
  }

  // Expected results of the three ways back from units to bytes. They differ only inside a
  // surrogate pair and past the end, where the exact form gives nothing and the rounding forms
  // still give an offset.
  struct Back {
    std::size_t units;
    std::optional<std::size_t> exact;
    std::size_t down;
    std::size_t up;
  };
  const std::vector<Back> back = {
      {0, 0, 0, 0},
      {1, 1, 1, 1},
      {2, std::nullopt, 1, 5},  // between the halves of the surrogate pair
      {3, 5, 5, 5},
      {4, 6, 6, 6},
      {5, std::nullopt, 6, 6},  // past the end
  };
  for (const auto& c : back) {
    SCOPED_TRACE(c.units);
    EXPECT_EQ(exactByteOffsetFromUtf16(text, c.units), c.exact);
    EXPECT_EQ(byteOffsetFromUtf16(text, c.units, Rounding::Down), c.down);
    EXPECT_EQ(byteOffsetFromUtf16(text, c.units, Rounding::Up), c.up);
  }
}

TEST(Utf16, OffsetsInKoreanText) {
  const std::string text = "안녕 세상";
  // Two syllables of three bytes and a space make seven bytes but three units.
  EXPECT_EQ(exactByteOffsetFromUtf16(text, 3), 7u);
  EXPECT_EQ(utf16OffsetOfByte(text, 7), 3u);
  EXPECT_EQ(text.substr(*exactByteOffsetFromUtf16(text, 3)), "세상");
}

TEST(Utf16, FromUtf16RepairsUnpairedSurrogates) {
  struct Case {
    const char* name;
    std::u16string units;
    std::string text;
  };
  // In the reversed pair the low half cannot start a pair and the high half has nothing after it,
  // so each becomes its own U+FFFD.
  const std::vector<Case> cases = {
      {"empty", u"", ""},
      {"pair", u"a\U0001F600", "a😀"},
      {"lone high", std::u16string{u'a', 0xD800, u'b'}, "a\uFFFDb"},
      {"lone low", std::u16string{0xDC00}, "\uFFFD"},
      {"reversed pair", std::u16string{0xDC00, 0xD800}, "\uFFFD\uFFFD"},
      {"high at end", std::u16string{u'x', 0xD83D}, "x\uFFFD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fromUtf16Lossy(c.units), c.text);
  }
}

TEST(Utf16, RoundTripEqualsLossyDecoding) {
  // The ill-formed text yields three U+FFFD: two for "\xC0\xAF" and one for the truncated emoji.
  for (const std::string text : {"한국어 👩‍💻 🇰🇷", "plain", "bad \xC0\xAF \xF0\x9F\x98"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(fromUtf16Lossy(toUtf16(text)), decodeUtf8Lossy(text));
  }
}

}  // namespace
}  // namespace varnel::base::text
