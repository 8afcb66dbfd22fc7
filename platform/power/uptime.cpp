/*
 * Reads the boot clock and the boot id, giving nothing when a reading fails.
 */
#include "platform/power/uptime.h"

#include <time.h>

#include <fstream>

namespace varnel::platform {

std::optional<double> systemUptime() {
  timespec now{};
  if (::clock_gettime(CLOCK_BOOTTIME, &now) != 0) return std::nullopt;
  // 12 s and 500,000,000 ns give 12.5.
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

std::optional<std::string> systemBootId(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
  // A first line of nothing but spaces and carriage returns counts as empty, even if more lines
  // follow.
  if (line.empty()) return std::nullopt;
  return line;
}

}  // namespace varnel::platform
