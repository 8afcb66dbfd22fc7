#pragma once
// The helper clock: microseconds since 1970-01-01 UTC that never go backwards.
//
//   std::uint64_t t = clockNow();   // every frame value and time stamp uses it
//
// Anchored once per process at its first use (the wall clock then) and advanced
// by the monotonic clock afterwards, so a wall-clock step never moves it back.
//
// Thread safety: thread-safe.

#include <cstdint>

namespace varnel::screen {

std::uint64_t clockNow();

// The clock value of a monotonic reading (std::chrono::steady_clock, in
// nanoseconds since its epoch): how frame times taken elsewhere map onto it.
std::uint64_t clockFromSteadyNanoseconds(std::int64_t steadyNanoseconds);

}  // namespace varnel::screen
