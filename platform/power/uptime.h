#pragma once
// systemUptime: seconds since this PC started (CLOCK_BOOTTIME, which counts time asleep
// too, as the time since the last boot should).
//
// Thread safety: stateless.

#include <optional>

namespace varnel::platform {

// Nothing when the clock cannot be read.
std::optional<double> systemUptime();

}  // namespace varnel::platform
