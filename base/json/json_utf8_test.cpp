/*
 * Checks prefix measurement and repair against a fixed table, then against generated byte pieces.
 * Each generated piece is first measured alone, and that result becomes the reference for the same
 * piece embedded in longer text at several block offsets. The last test covers long well-formed
 * text and the same text with its final sequence broken.
 */
#include "base/json/json_utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace varnel::base {
namespace VARNEL_UNITY_ID {

struct RepairCase {
  std::string_view bytes;
  // Bytes before the first ill-formed sequence, or the full size when there is none.
  std::size_t validPrefix;
  std::string_view repaired;
};

// One U+FFFD per maximal subpart of an ill-formed sequence.
TEST(JsonUtf8, ReplacesMaximalSubparts) {
  using namespace std::string_view_literals;
  // E0 80 80 gives three replacements because E0 needs A0..BF next, so each byte is replaced
  // alone. F0 90 80 gives one, since its three bytes are a correct start cut off by the end.
  const RepairCase cases[] = {
      {"", 0, ""},
      {"plain ascii, long enough for words", 34, "plain ascii, long enough for words"},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", 9, "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"\xF4\x8F\xBF\xBF", 4, "\xF4\x8F\xBF\xBF"},  // U+10FFFF
      {"a\x80", 1, "a\xEF\xBF\xBD"},
      {"\xC1\xBF", 0, "\xEF\xBF\xBD\xEF\xBF\xBD"},           // overlong lead
      {"\xE0\x80\x80", 0, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // overlong
      {"\xE0\xA0", 0, "\xEF\xBF\xBD"},                       // truncated
      {"\xED\x9F\xBF", 3, "\xED\x9F\xBF"},                    // U+D7FF
      {"\xED\xA0\x80", 0, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xF0\x90\x80", 0, "\xEF\xBF\xBD"},
      {"\xF0\x80\x80\x80", 0, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xF5\x80", 0, "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xE2\x82x\xE2\x82\xAC", 0, "\xEF\xBF\xBDx\xE2\x82\xAC"},
      {"12345678\xFF", 8, "12345678\xEF\xBF\xBD"},
      {"\0\x7F"sv, 2, "\0\x7F"sv},
  };
  for (const RepairCase& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    EXPECT_EQ(validUtf8Prefix(c.bytes), c.validPrefix);
    // The leading "<" shows that the repair appends and keeps what out already holds.
    std::string out = "<";
    appendUtf8Repaired(out, c.bytes);
    EXPECT_EQ(out, "<" + std::string(c.repaired));
  }
}

}  // namespace
}  // namespace varnel::base

namespace varnel::base {
namespace VARNEL_UNITY_ID {

// Long texts take the vectorised check; it must agree with the byte-by-byte one
// (which short texts take) wherever a sequence falls across its 16-byte blocks.
TEST(JsonUtf8, LongTextsAgreeWithShortOnes) {
  const unsigned char interesting[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF,
                                       0xC0, 0xC1, 0xC2, 0xDF, 0xE0, 0xE1, 0xEC, 0xED, 0xEE,
                                       0xEF, 0xF0, 0xF1, 0xF3, 0xF4, 0xF5, 0xFF};
  // Offsets 13 to 15 put the piece across a block boundary.
  std::string texts[4];
  const std::size_t offsets[4] = {0, 13, 14, 15};
  const auto check = [&](std::initializer_list<unsigned char> bytes) {
    const std::string piece(bytes.begin(), bytes.end());
    // A piece has at most 4 bytes, below the 32 that the vectorised check needs, so this takes the
    // scalar path.
    const std::size_t shortPrefix = validUtf8Prefix(piece);
    for (int k = 0; k < 4; ++k) {
      std::string& text = texts[k];
      text.assign(offsets[k], 'a');
      text += piece;
      // Lifts every text above 32 bytes, and being ASCII it cannot complete a truncated piece. At
      // offset 13, C2 80 expects 13 + 2 + 40 = 55, while C2 41 expects 13.
      text.append(40, 'b');
      const std::size_t expected =
          shortPrefix == piece.size() ? text.size() : offsets[k] + shortPrefix;
      if (validUtf8Prefix(text) != expected) {
        // Returning false ends the whole test at the first mismatch instead of reporting
        // thousands.
        ADD_FAILURE() << testing::PrintToString(piece) << " at " << offsets[k];
        return false;
      }
    }
    return true;
  };
  for (int a = 0x80; a < 256; ++a) {
    for (int b = 0; b < 256; ++b) {
      if (!check({static_cast<unsigned char>(a), static_cast<unsigned char>(b)})) return;
    }
  }
  for (unsigned char a : interesting) {
    for (unsigned char b : interesting) {
      for (unsigned char c : interesting) {
        if (!check({a, b, c})) return;
        if (a < 0xF0) continue;  // only 4-byte leads look at a fourth byte
        for (unsigned char d : interesting) {
          if (!check({a, b, c, d})) return;
        }
      }
    }
  }
}

TEST(JsonUtf8, LongWellFormedTextIsValid) {
  std::string text;
  // One round is 17 bytes, so each repeat shifts by one against the 16-byte blocks and every
  // sequence meets every block position.
  for (int i = 0; i < 200; ++i) text += "a\xC3\xA9\xED\x95\x9C\xF0\x9F\x98\x80\xEF\xBF\xBF\xF4\x8F\xBF\xBF";
  EXPECT_EQ(validUtf8Prefix(text), text.size());
  // The text has 3400 bytes; F4 8F BF x is ill-formed from its lead, so the prefix ends at 3396.
  text.back() = 'x';  // cuts the last sequence short
  EXPECT_EQ(validUtf8Prefix(text), text.size() - 4);
}

}  // namespace
}  // namespace varnel::base
