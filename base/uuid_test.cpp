/*
 * Checks UUID parsing, formatting, random generation and ordering. One sample byte array ties the
 * parsing and formatting tests together, and the random test also exercises the hash through an
 * unordered_set.
 */
#include "base/uuid.h"

#include <gtest/gtest.h>

#include <string>
#include <unordered_set>
#include <vector>

namespace varnel::base {
namespace VARNEL_UNITY_ID {

// Contains the digits A to F, so the upper-case and lower-case texts really differ.
const Uuid::Bytes kSample = {0x1F, 0x0C, 0xA2, 0x3B, 0x4D, 0x5E, 0x46, 0x7F,
                             0x88, 0x90, 0xAB, 0xCD, 0xEF, 0x01, 0x23, 0x45};

TEST(Uuid, ParsesTheCanonicalFormInEitherCase) {
  for (const std::string text : {"1F0CA23B-4D5E-467F-8890-ABCDEF012345",
                                 "1f0ca23b-4d5e-467f-8890-abcdef012345",
                                 "1f0cA23b-4D5e-467F-8890-AbCdEf012345"}) {
    SCOPED_TRACE(text);
    const auto id = Uuid::parse(text);
    // Stops the test here, because the next line dereferences the optional.
    ASSERT_TRUE(id.has_value());
    EXPECT_EQ(id->bytes(), kSample);
  }
}

TEST(Uuid, RefusesEveryOtherText) {
  // Several rows are exactly 36 characters long, so they pass the length check and must fail
  // later. With the last hyphen moved, position 23 holds an A; with the first moved, the 3 is
  // paired with a hyphen. The sign row guards against number parsers that would accept +F.
  const std::vector<std::string> texts = {
      "",
      "1F0CA23B-4D5E-467F-8890-ABCDEF01234",     // 35 characters
      "1F0CA23B-4D5E-467F-8890-ABCDEF0123456",   // 37 characters
      "{1F0CA23B-4D5E-467F-8890-ABCDEF012345}",  // braces
      "1F0CA23B4D5E467F8890ABCDEF012345",        // no hyphens
      "1F0CA23B-4D5E-467F-8890ABCDEF0123-45",    // hyphen moved
      "1F0CA23-B4D5E-467F-8890-ABCDEF012345",    // hyphen moved
      "1F0CA23B-4D5E-467F-8890-ABCDEF01234G",    // not hex
      " 1F0CA23B-4D5E-467F-8890-ABCDEF01234",    // leading space
      "1F0CA23B-4D5E-467F-8890-ABCDEF01234 ",    // trailing space
      "+F0CA23B-4D5E-467F-8890-ABCDEF012345",    // sign
      "1F0CA23B_4D5E_467F_8890_ABCDEF012345",
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    EXPECT_EQ(Uuid::parse(text), std::nullopt);
  }
}

TEST(Uuid, TextIsUpperCaseAndLowerTextLowerCase) {
  const Uuid id(kSample);
  EXPECT_EQ(id.text(), "1F0CA23B-4D5E-467F-8890-ABCDEF012345");
  EXPECT_EQ(id.lowerText(), "1f0ca23b-4d5e-467f-8890-abcdef012345");
  EXPECT_EQ(Uuid().text(), "00000000-0000-0000-0000-000000000000");
}

TEST(Uuid, RandomIsVersionFourVariantOneAndDistinct) {
  std::unordered_set<Uuid> seen;
  for (int i = 0; i < 200; ++i) {
    const Uuid id = Uuid::random();
    EXPECT_EQ(id.bytes()[6] >> 4, 4);
    // The top two bits are 10, which reads as 2 after the shift.
    EXPECT_EQ(id.bytes()[8] >> 6, 2);
    // Byte 6 follows 12 digits and 2 hyphens, so its first digit, the version, is at index 14.
    EXPECT_EQ(id.text()[14], '4');
    // An empty optional never equals a Uuid, so a failed parse fails this check too.
    EXPECT_EQ(Uuid::parse(id.text()), id);
    EXPECT_EQ(Uuid::parse(id.lowerText()), id);
    // insert reports false for an id already in the set, so a repeat among the 200 fails.
    EXPECT_TRUE(seen.insert(id).second);
  }
}

TEST(Uuid, OrdersByBytes) {
  Uuid::Bytes low{};
  Uuid::Bytes high{};
  // The first byte weighs most in the order, as the arrays compare from index 0.
  high[0] = 1;
  EXPECT_LT(Uuid(low), Uuid(high));
  EXPECT_EQ(Uuid(), Uuid(low));
}

}  // namespace
}  // namespace varnel::base
