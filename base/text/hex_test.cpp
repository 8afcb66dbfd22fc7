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
    SCOPED_TRACE(static_cast<int>(c));
    EXPECT_EQ(hexDigitValue(c), -1);
  }
}

}  // namespace
}  // namespace varnel::base::text
