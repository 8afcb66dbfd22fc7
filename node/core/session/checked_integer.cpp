/*
 * Rounds a double by the chosen rule first and checks the range afterwards, so the cast to a
 * 64-bit integer only runs on values it can represent.
 */
#include "node/core/session/checked_integer.h"

#include <cmath>

namespace varnel::core {

namespace {

double rounded(double value, FloatingRounding rounding) {
  switch (rounding) {
    case FloatingRounding::ToNearestOrAwayFromZero:
      return std::round(value);
    case FloatingRounding::ToNearestOrEven: {
      const double floor = std::floor(value);
      const double fraction = value - floor;  // exact for doubles
      // An infinity makes the fraction NaN, so both tests fail and the last return gives floor +
      // 1, still infinite, which checkedInteger rejects.
      if (fraction < 0.5) return floor;
      if (fraction > 0.5) return floor + 1;
      // An exact tie goes to the even neighbour: for -2.5, floor is -3 and fmod gives -1, so the
      // result is -2.
      return std::fmod(floor, 2.0) == 0 ? floor : floor + 1;
    }
    case FloatingRounding::Up:
      return std::ceil(value);
    case FloatingRounding::Down:
      return std::floor(value);
    case FloatingRounding::TowardZero:
      return std::trunc(value);
    case FloatingRounding::AwayFromZero:
      return value < 0 ? std::floor(value) : std::ceil(value);
  }
  return value;
}

}  // namespace

std::optional<std::int64_t> checkedInteger(double value, FloatingRounding rounding) {
  const double result = rounded(value, rounding);
  // -2^63 is representable exactly; 2^63 is the first value past the range.
  // NaN fails both comparisons.
  if (!(result >= -9223372036854775808.0 && result < 9223372036854775808.0)) return std::nullopt;
  return static_cast<std::int64_t>(result);
}

}  // namespace varnel::core
