#pragma once
// Rounding a floating-point value to a signed 64-bit integer without undefined
// behaviour: values out of range, NaN and infinities give nothing.
//
//   checkedInteger(2.5, FloatingRounding::ToNearestOrAwayFromZero)   // 3
//   checkedInteger(2.5, FloatingRounding::ToNearestOrEven)           // 2
//   checkedInteger(1e19, FloatingRounding::Down)                     // nothing
//
// The chat paging turns turn durations into whole seconds with it.
//
// Thread safety: pure function; safe from any thread.

#include <cstdint>
#include <optional>

namespace varnel::core {

enum class FloatingRounding {
  ToNearestOrAwayFromZero,  // 2.5 → 3, -2.5 → -3
  ToNearestOrEven,          // 2.5 → 2, 3.5 → 4
  Up,                       // toward +∞
  Down,                     // toward −∞
  TowardZero,
  AwayFromZero,
};

// The rounded value when it is finite and within [−2^63, 2^63); nothing
// otherwise. Does not depend on the floating-point environment's rounding mode.
std::optional<std::int64_t> checkedInteger(double value, FloatingRounding rounding);

}  // namespace varnel::core
