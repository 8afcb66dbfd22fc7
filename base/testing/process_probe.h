#pragma once
// Process probes for tests and benchmarks, read from /proc.
//
//   const std::size_t before = residentBytes();
//   ...
//   EXPECT_LT(residentBytes() - before, 64u << 20);
//   EXPECT_TRUE(processEnded(child));      // gone, or a zombie nobody reaped yet
//   EXPECT_TRUE(processesInGroup(group).empty());   // nothing of the group runs
//
// Thread safety: stateless; each call reads /proc (I/O).

#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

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

// The processes of process group `group` that still run (zombies left out): what a kill
// of the group must leave empty, grandchildren included.
inline std::vector<pid_t> processesInGroup(pid_t group) {
  std::vector<pid_t> out;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream file(entry.path() / "stat");
    std::string stat;
    std::getline(file, stat);
    // "pid (comm) state ppid pgrp ...": the name may hold spaces and parentheses.
    const auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    long parent = 0, pgrp = 0;
    rest >> state >> parent >> pgrp;
    if (pgrp == group && state != "Z") out.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return out;
}

}  // namespace varnel::test_support
