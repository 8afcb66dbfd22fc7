/*
 * Checks the digit parser against the sixteen digits in both cases, checks the encoder against
 * fixed strings, and then feeds the encoder's output for every byte value back through the parser.
 */
#include "base/text/hex.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace varnel::base::text {
namespace VARNEL_UNITY_ID {

TEST(Hex, DigitValuesInEitherCaseAndNothingElse) {
  const std::string digits = "0123456789abcdef";
  for (int i = 0; i < 16; ++i) {
    SCOPED_TRACE(digits[i]);
    EXPECT_EQ(hexDigitValue(digits[i]), i);
    EXPECT_EQ(hexDigitValue(static_cast<char>(std::toupper(digits[i]))), i);
  }
  // The bytes just outside each range, and bytes above 0x7F.
  for (char c : {'/', ':', '@', 'G', '`', 'g', ' ', '\0', '\xC3', '\xFF'}) {
    // Traced as a number, because '\0' and bytes above 0x7F have no readable character form.
    SCOPED_TRACE(static_cast<int>(c));
    EXPECT_EQ(hexDigitValue(c), -1);
  }
}

TEST(Hex, EncodesEveryByteAsTwoLowerDigitsHighNibbleFirst) {
  struct Case {
    std::string bytes;
    std::string hex;
  };
  const Case cases[] = {
      {"", ""},
      {std::string(1, '\0'), "00"},
      {"\x01\xAB", "01ab"},
      {"\x0F\xF0\x7F\x80\xFF", "0ff07f80ff"},
      {"Az", "417a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    EXPECT_EQ(hexEncoded(c.bytes), c.hex);
  }
  // Every byte value round-trips through hexDigitValue.
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  const std::string hex = hexEncoded(all);
  // An ASSERT, not an EXPECT: the loop below reads up to hex[511], so a shorter result must end
  // the test here.
  ASSERT_EQ(hex.size(), 512u);
  for (int i = 0; i < 256; ++i) {
    SCOPED_TRACE(i);
    // For i = 171 the digits are 'a' and 'b', and 10 * 16 + 11 gives 171 back.
    EXPECT_EQ(hexDigitValue(hex[2 * i]) * 16 + hexDigitValue(hex[2 * i + 1]), i);
  }
}

}  // namespace
}  // namespace varnel::base::text
