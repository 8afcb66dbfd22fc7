#include "platform/open_file_limit.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace varnel::platform {
namespace VARNEL_UNITY_ID {

// In a child process, so the test program's own limit stays as it was.
TEST(OpenFileLimit, TheSoftLimitIsRaisedToTheHardOne) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(10);
    const rlim_t hard = limit.rlim_max == RLIM_INFINITY ? 4096 : limit.rlim_max;
    if (hard <= 64) ::_exit(11);  // nothing to raise on this machine
    limit = {.rlim_cur = 64, .rlim_max = hard};
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(12);
    auto raised = raiseOpenFileLimit();
    if (raised.isError() || raised.value() != hard) ::_exit(13);
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur != hard) ::_exit(14);
    // Already at the hard limit: nothing changes.
    raised = raiseOpenFileLimit();
    if (raised.isError() || raised.value() != hard) ::_exit(15);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace varnel::platform
