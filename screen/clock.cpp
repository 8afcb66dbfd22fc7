#include "screen/clock.h"

#include <chrono>

namespace varnel::screen {
namespace {

struct ClockAnchor {
  std::int64_t steadyNanoseconds;
  std::uint64_t wallMicroseconds;
};

const ClockAnchor& clockAnchor() {
  // A function-local static: built once, on first use, safely from any thread.
  static const ClockAnchor anchor = [] {
    auto steady = std::chrono::steady_clock::now().time_since_epoch();
    auto wall = std::chrono::system_clock::now().time_since_epoch();
    auto wallMicros = std::chrono::duration_cast<std::chrono::microseconds>(wall).count();
    return ClockAnchor{std::chrono::duration_cast<std::chrono::nanoseconds>(steady).count(),
                       wallMicros < 0 ? 0 : static_cast<std::uint64_t>(wallMicros)};
  }();
  return anchor;
}

}  // namespace

std::uint64_t clockFromSteadyNanoseconds(std::int64_t steadyNanoseconds) {
  const ClockAnchor& anchor = clockAnchor();
  std::int64_t deltaMicros = (steadyNanoseconds - anchor.steadyNanoseconds) / 1000;
  if (deltaMicros < 0 && static_cast<std::uint64_t>(-deltaMicros) > anchor.wallMicroseconds)
    return 0;
  return anchor.wallMicroseconds + deltaMicros;
}

std::uint64_t clockNow() {
  auto steady = std::chrono::steady_clock::now().time_since_epoch();
  return clockFromSteadyNanoseconds(
      std::chrono::duration_cast<std::chrono::nanoseconds>(steady).count());
}

}  // namespace varnel::screen
