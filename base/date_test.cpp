/*
 * Checks Date's number conversions, its two text forms and its parser. Printing and parsing have
 * separate tables built around one shared instant, so an error in one direction cannot be hidden
 * by the same error in the other. The last test joins the two, sending milliseconds through text
 * and back.
 */
#include "base/date.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace varnel::base {
namespace VARNEL_UNITY_ID {

constexpr double kSample = 1797454709.0;  // 2026-12-16T20:58:29Z

TEST(Date, ConvertsBetweenTheThreeNumberForms) {
  // Exact comparison works here because 1.5, 2.5 and 12.5 have exact binary forms.
  EXPECT_EQ(Date::fromMilliseconds(1500).secondsSince1970(), 1.5);
  EXPECT_EQ(Date::fromSecondsSince1970(1.5).milliseconds(), 1500);
  EXPECT_EQ(Date::fromSecondsSince2001(0).iso8601(), "2001-01-01T00:00:00Z");
  EXPECT_EQ(Date::fromSecondsSince1970(Date::kSeconds1970To2001).secondsSince2001(), 0);
  EXPECT_EQ(Date::fromSecondsSince1970(10).adding(2.5).secondsSince(Date()), 12.5);
}

TEST(Date, Iso8601Text) {
  struct Case {
    double seconds;
    std::string whole;
    std::string milliseconds;
  };
  // The negative rows guard the rounding below zero: truncating -0.5 would print
  // 1970-01-01T00:00:00Z. 365 days before 1970 is the first day of 1969, which was not a leap
  // year.
  const std::vector<Case> cases = {
      {0, "1970-01-01T00:00:00Z", "1970-01-01T00:00:00.000Z"},
      {kSample, "2026-12-16T20:58:29Z", "2026-12-16T20:58:29.000Z"},
      {kSample + 0.123, "2026-12-16T20:58:29Z", "2026-12-16T20:58:29.123Z"},
      {1709208000.0, "2024-02-29T12:00:00Z", "2024-02-29T12:00:00.000Z"},
      {-0.5, "1969-12-31T23:59:59Z", "1969-12-31T23:59:59.500Z"},
      {-86400.0 * 365, "1969-01-01T00:00:00Z", "1969-01-01T00:00:00.000Z"},
      // The whole-second form drops the fraction; only the millisecond form rounds.
      {59.9996, "1970-01-01T00:00:59Z", "1970-01-01T00:01:00.000Z"},
      {86399.9999, "1970-01-01T23:59:59Z", "1970-01-02T00:00:00.000Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seconds);
    const Date date = Date::fromSecondsSince1970(c.seconds);
    EXPECT_EQ(date.iso8601(), c.whole);
    EXPECT_EQ(date.iso8601Milliseconds(), c.milliseconds);
  }
}

// A corrupt number must not reach integer conversions that cannot hold it.
TEST(Date, Iso8601OfOutOfRangeDatesStaysInTheFourDigitYears) {
  // 1e300 does not fit in a long long, so the value has to be clamped before it is converted.
  EXPECT_EQ(Date::fromSecondsSince1970(1e300).iso8601(), "9999-12-31T23:59:59Z");
  EXPECT_EQ(Date::fromSecondsSince1970(-1e300).iso8601(), "0000-01-01T00:00:00Z");
  EXPECT_EQ(Date::fromSecondsSince1970(std::numeric_limits<double>::infinity()).iso8601(),
            "9999-12-31T23:59:59Z");
  EXPECT_EQ(Date::fromSecondsSince1970(std::nan("")).iso8601Milliseconds(),
            "1970-01-01T00:00:00.000Z");
}

TEST(Date, ParsesIso8601WithZonesAndFractions) {
  struct Case {
    std::string text;
    double seconds;
  };
  // Several rows name the same instant in different zones: 19:28:29-01:30 gains 5400 seconds and
  // is again 20:58:29 UTC.
  const std::vector<Case> cases = {
      {"2026-12-16T20:58:29Z", kSample},
      {"2026-12-16T20:58:29.123Z", kSample + 0.123},
      {"2026-12-16T20:58:29.5+00:00", kSample + 0.5},
      {"2026-12-17T05:58:29+09:00", kSample},
      {"2026-12-17T05:58:29+0900", kSample},
      {"2026-12-16T19:28:29-01:30", kSample},
      {"2026-12-16t20:58:29z", kSample},
      {"1969-12-31T23:59:59Z", -1},
      {"2024-02-29T12:00:00Z", 1709208000.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto date = Date::parseIso8601(c.text);
    // ASSERT, not EXPECT, since the next line dereferences the optional.
    ASSERT_TRUE(date.has_value());
    // The parser sums the fraction digit by digit, so its last bits may differ from the literal's.
    EXPECT_NEAR(date->secondsSince1970(), c.seconds, 1e-6);
  }
}

TEST(Date, RefusesOtherTexts) {
  // "2026-12-16T20:58:2Z" is 19 characters long, so it passes the length check and is refused only
  // when Z is read as a digit.
  const std::vector<std::string> texts = {
      "",
      "2026-12-16T20:58:29",       // no zone
      "2026-12-16 20:58:29Z",      // space for T
      "2026-12-16T20:58:29ZZ",     // trailing text
      "2026-12-16T20:58:29.Z",     // empty fraction
      "2026-12-16T20:58:29+09",    // zone without minutes
      "2026-12-16T20:58:29+09:0",  // zone minutes cut
      "2026-12-16T20:58:29+24:00",
      "2026-02-30T00:00:00Z",  // no such day
      "2025-02-29T00:00:00Z",  // not a leap year
      "2026-13-01T00:00:00Z",
      "2026-12-16T24:00:00Z",
      "2026-12-16T20:60:00Z",
      "26-12-16T20:58:29Z",
      "2026-12-16T20:58:2Z",
      "2026/12/16T20:58:29Z",
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    EXPECT_EQ(Date::parseIso8601(text), std::nullopt);
  }
}

TEST(Date, MillisecondTextRoundTrips) {
  // -1 prints as 23:59:59.999 on the last day of 1969, and the value ending in 999 must stay in
  // its own second.
  for (const double ms : {0.0, 1.0, 999.0, 1700000000123.0, -1.0, 1797454709999.0}) {
    SCOPED_TRACE(ms);
    const Date date = Date::fromMilliseconds(ms);
    const auto back = Date::parseIso8601(date.iso8601Milliseconds());
    ASSERT_TRUE(back.has_value());
    // Dividing by 1000 and multiplying back can leave a tiny error, so whole milliseconds are
    // compared.
    EXPECT_EQ(std::llround(back->milliseconds()), std::llround(ms));
  }
}

}  // namespace
}  // namespace varnel::base
