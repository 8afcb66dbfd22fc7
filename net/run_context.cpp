/*
 * Keeps a one-way cancelled flag under a mutex and wakes all waiters when it is set.
 */
#include "net/run_context.h"

#include <unistd.h>

#include <cerrno>
#include <thread>

namespace varnel::net {

void RunContext::cancel() {
  {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
  }
  changed_.notify_all();
}

bool RunContext::cancelled() const {
  std::lock_guard lock(mutex_);
  return cancelled_;
}

bool RunContext::waitFor(std::chrono::milliseconds duration) const {
  std::unique_lock lock(mutex_);
  // The predicate ignores spurious wakeups and returns true at once if already cancelled; a
  // timeout without cancellation gives false.
  return changed_.wait_for(lock, duration, [&] { return cancelled_; });
}

void RunContext::wait() const {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return cancelled_; });
}

void cancelAtEndOfStandardInput(std::shared_ptr<RunContext> context) {
  std::thread([context = std::move(context)] {
    char buffer[256];
    for (;;) {
      ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      // End of input and a read error other than an interruption both lead to cancellation.
      if (n <= 0) break;
    }
    context->cancel();
  }).detach();
}

}  // namespace varnel::net
