#pragma once
// Process probes for tests and benchmarks, read from /proc.
//
//   const std::size_t before = residentBytes();
//   ...
//   EXPECT_LT(residentBytes() - before, 64u << 20);
//   EXPECT_TRUE(processEnded(child));      // gone, or a zombie nobody reaped yet
//
// Thread safety: stateless; each call reads /proc (I/O).

#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <fstream>
#include <string>

namespace varnel::test_support {

// Resident memory of this process in bytes.
inline std::size_t residentBytes() {
  std::ifstream status("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  status >> pages >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// True when `pid` no longer runs: it is gone, or it is a zombie waiting to be reaped.
inline bool processEnded(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(stat, text);
  if (text.empty()) return true;
  const auto close = text.rfind(')');
  return close != std::string::npos && text.size() > close + 2 && text[close + 2] == 'Z';
}

}  // namespace varnel::test_support
