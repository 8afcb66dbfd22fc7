#include "net/run_context.h"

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
  return changed_.wait_for(lock, duration, [&] { return cancelled_; });
}

void RunContext::wait() const {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return cancelled_; });
}

}  // namespace varnel::net
