// Test support, for test programs only: the state of the processes a test starts. Whether a
// process still runs, read from /proc/<pid>/stat. A zombie left for a parent that never reaps counts as ended, and so does
// a process that ends while it is being read (the read then fails with ESRCH; reading
// through an ifstream's istreambuf_iterator would throw instead). Whether a process was
// reaped (neither running nor a zombie): what a test of "every child is reaped" checks.
// Header-only, like the rest of base/testing.
//
//   EXPECT_TRUE(test_support::eventually([&] { return !test_support::processRuns(pid); }));
//   EXPECT_TRUE(test_support::eventually([&] { return test_support::processReaped(pid); }));
//   ASSERT_EQ(test_support::readLineFrom(output), "ready");   // a child's readiness report
//
// Thread safety: no state; reads /proc.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/types.h>
#include <unistd.h>

#include <string>

#include "base/testing/eventually.h"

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

// True when nothing of `pid` is left, not even a zombie waiting for its parent.
inline bool processReaped(pid_t pid) {
  return ::access(("/proc/" + std::to_string(pid)).c_str(), F_OK) != 0;
}

// The next line a child writes on `fd` (without its newline), waiting at most kPatience
// for each byte; what came so far when the line never ends.
inline std::string readLineFrom(int fd) {
  std::string line;
  char ch;
  pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
  while (::poll(&p, 1, static_cast<int>(kPatience.count() * 1000)) == 1 && ::read(fd, &ch, 1) == 1 &&
         ch != '\n') {
    line += ch;
  }
  return line;
}

}  // namespace varnel::test_support
