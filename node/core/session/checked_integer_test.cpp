/*
 * Runs checkedInteger over one table of values, rules and expected results, covering ties of both
 * signs, each directed rule, the edges of the 64-bit range and non-finite input.
 */
#include "node/core/session/checked_integer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace varnel::core {
namespace VARNEL_UNITY_ID {

using R = FloatingRounding;

TEST(CheckedInteger, Rounds) {
  struct Case {
    double value;
    R rounding;
    std::optional<std::int64_t> expected;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // The range rows sit on both sides of each limit that matters: -2^63 is accepted, 2^63 is
  // refused, and 9223372036854774784, which is 2^63 - 1024, is the largest double below 2^63 and
  // must convert exactly.
  const Case cases[] = {
      {2.5, R::ToNearestOrAwayFromZero, 3},
      {-2.5, R::ToNearestOrAwayFromZero, -3},
      {2.5, R::ToNearestOrEven, 2},
      {3.5, R::ToNearestOrEven, 4},
      {-2.5, R::ToNearestOrEven, -2},
      {-3.5, R::ToNearestOrEven, -4},
      {2.4999, R::ToNearestOrEven, 2},
      {2.1, R::Up, 3},
      {-2.1, R::Up, -2},
      {-2.1, R::Down, -3},
      {-2.9, R::TowardZero, -2},
      {-2.1, R::AwayFromZero, -3},
      {2.1, R::AwayFromZero, 3},
      {1e19, R::Down, std::nullopt},
      {-9223372036854775808.0, R::TowardZero, std::numeric_limits<std::int64_t>::min()},
      {9223372036854775808.0, R::TowardZero, std::nullopt},
      {9223372036854774784.0, R::TowardZero, 9223372036854774784},
      {nan, R::ToNearestOrAwayFromZero, std::nullopt},
      {inf, R::Down, std::nullopt},
      {-inf, R::Up, std::nullopt},
  };
  for (const Case& c : cases) {
    // All rows share one expectation, so the trace is what identifies a failing row; the rule
    // prints as its enumerator's number, counted from 0.
    SCOPED_TRACE(testing::Message() << c.value << " rule " << static_cast<int>(c.rounding));
    EXPECT_EQ(checkedInteger(c.value, c.rounding), c.expected);
  }
}

}  // namespace
}  // namespace varnel::core
