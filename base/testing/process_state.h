// Test support, for test programs only: whether a process still runs, read from
// /proc/<pid>/stat. A zombie left for a parent that never reaps counts as ended, and so does
// a process that ends while it is being read (the read then fails with ESRCH; reading
// through an ifstream's istreambuf_iterator would throw instead). Header-only, like the
// rest of base/testing.
//
//   EXPECT_TRUE(test_support::eventually([&] { return !test_support::processRuns(pid); }));
//
// Thread safety: no state; reads /proc.
#pragma once

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <string>

namespace varnel::test_support {

inline bool processRuns(pid_t pid) {
  const int fd = ::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buffer[1024];
  const ssize_t got = ::read(fd, buffer, sizeof buffer - 1);
  ::close(fd);
  if (got <= 0) return false;
  const std::string text(buffer, static_cast<std::size_t>(got));
  // "pid (comm) state ...": the name may hold spaces and parentheses.
  const auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

}  // namespace varnel::test_support
