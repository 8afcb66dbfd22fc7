#include "net/control/workers.h"

#include <thread>

namespace varnel::net {

void Workers::run(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    ++running_;
  }
  std::thread([this, job = std::move(job)] {
    job();
    std::lock_guard lock(mutex_);
    if (--running_ == 0) idle_.notify_all();
  }).detach();
}

void Workers::drain() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [&] { return running_ == 0; });
}

}  // namespace varnel::net
