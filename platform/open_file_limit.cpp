#include "platform/open_file_limit.h"

#include <cerrno>
#include <fstream>

namespace varnel::platform {

base::Result<rlim_t> raiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return base::Error::fromErrno("getrlimit", errno);
  rlim_t wanted = limit.rlim_max;
  if (wanted == RLIM_INFINITY) {
    // The kernel refuses an infinite soft limit for descriptors: its own maximum instead.
    std::ifstream nrOpen("/proc/sys/fs/nr_open");
    unsigned long maximum = 0;
    wanted = (nrOpen >> maximum) && maximum > 0 ? static_cast<rlim_t>(maximum) : limit.rlim_cur;
  }
  if (wanted <= limit.rlim_cur) return limit.rlim_cur;
  limit.rlim_cur = wanted;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return base::Error::fromErrno("setrlimit", errno);
  return wanted;
}

}  // namespace varnel::platform
