/*
 * Takes an exclusive flock without waiting and moves the descriptor into the NodeLock it returns,
 * so the lock lives as long as that descriptor.
 */
#include "platform/instance/node_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

namespace varnel::platform {

base::Result<std::optional<NodeLock>> NodeLock::acquire(const std::filesystem::path& dataDirectory) {
  const std::filesystem::path path = dataDirectory / fileName;
  // O_CLOEXEC matters for the lock: a child program that inherited the descriptor would keep the
  // folder locked after the node is gone.
  base::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.isValid()) return base::Error::fromErrno("open", errno);
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return std::optional<NodeLock>();
    return base::Error::fromErrno("flock", errno);
  }
  // The holder's process id, for people looking at the folder; the lock is the flock.
  const std::string pid = std::to_string(::getpid()) + "\n";
  // Written only once the lock is held, so a refused node cannot wipe the holder's id.
  if (::ftruncate(fd.get(), 0) == 0) (void)!::pwrite(fd.get(), pid.data(), pid.size(), 0);
  return std::optional<NodeLock>(NodeLock(std::move(fd)));
}

std::string NodeLock::failureText(int code) { return "잠금 실패 (" + std::to_string(code) + ")"; }

}  // namespace varnel::platform
