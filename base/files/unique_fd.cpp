/*
 * Closes the held descriptor, if any, before storing the new one.
 */
#include "base/files/unique_fd.h"

#include <unistd.h>

namespace varnel::base {

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

}  // namespace varnel::base
