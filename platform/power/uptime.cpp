#include "platform/power/uptime.h"

#include <time.h>

namespace varnel::platform {

std::optional<double> systemUptime() {
  timespec now{};
  if (::clock_gettime(CLOCK_BOOTTIME, &now) != 0) return std::nullopt;
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

}  // namespace varnel::platform
