#include "platform/power/keep_awake.h"

namespace varnel::platform {

SystemKeepAwake::SystemKeepAwake(std::shared_ptr<Logind> logind) : logind_(std::move(logind)) {}

SystemKeepAwake::~SystemKeepAwake() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (worker_.joinable()) worker_.join();
}

void SystemKeepAwake::set(bool keepAwake) {
  std::lock_guard lock(mutex_);
  wanted_ = keepAwake;
  // Turning it off before it was ever on starts no thread.
  if (keepAwake && !started_) {
    started_ = true;
    worker_ = std::thread([this] { work(); });
  }
  changed_.notify_all();
}

bool SystemKeepAwake::isActive() const {
  std::lock_guard lock(mutex_);
  return held_;
}

void SystemKeepAwake::work() {
  base::UniqueFd inhibitor;
  std::unique_lock lock(mutex_);
  while (true) {
    changed_.wait(lock, [this] { return stopping_ || wanted_ != applied_; });
    if (stopping_) break;
    bool value = wanted_;
    lock.unlock();
    bool granted = false;
    if (value) {
      auto taken = logind_->inhibit("sleep:idle", kWho, kWhy, "block");
      if (taken.isOk()) {
        inhibitor = taken.releaseValue();
        granted = true;
      }
    } else {
      inhibitor = base::UniqueFd();  // closing the descriptor releases the lock
    }
    lock.lock();
    applied_ = value;
    held_ = granted && value;
  }
  held_ = false;
}

}  // namespace varnel::platform
