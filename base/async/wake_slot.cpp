/*
 * Settles the race between the wake-ups of one suspended task: the first fire records its reason
 * under the mutex, and later ones return false. The winner cancels the timer and posts the
 * resumption after releasing the lock.
 */
#include "base/async/wake_slot.h"

namespace varnel::base::detail {

bool WakeSlot::fire(int reason) {
  std::optional<TimerId> timer;
  {
    std::lock_guard guard(mutex_);
    if (fired_) return false;
    fired_ = true;
    reason_ = reason;
    timer = timer_;
  }
  if (timer) executor_->cancelTimer(*timer);
  std::coroutine_handle<> task = task_;
  executor_->post([task] { task.resume(); });
  return true;
}

void WakeSlot::attachTimer(TimerId timer) {
  {
    std::lock_guard guard(mutex_);
    if (!fired_) {
      timer_ = timer;
      return;
    }
  }
  // The slot fired before it knew this timer, so fire could not cancel it.
  executor_->cancelTimer(timer);
}

bool WakeSlot::watchCancel(CancelState* cancel, int reason) {
  if (cancel == nullptr) return true;
  // Weak, so the registered callback does not keep the slot alive.
  std::weak_ptr<WakeSlot> weak = weak_from_this();
  auto id = cancel->onCancel([weak, reason] {
    if (auto self = weak.lock()) self->fire(reason);
  });
  if (!id) return false;
  std::lock_guard guard(mutex_);
  cancel_ = cancel;
  cancelCallback_ = id;
  return true;
}

void WakeSlot::unwatchCancel() {
  CancelState* cancel = nullptr;
  std::optional<std::uint64_t> id;
  {
    std::lock_guard guard(mutex_);
    cancel = cancel_;
    id = cancelCallback_;
    cancelCallback_.reset();
  }
  // Called with mutex_ released, since a cancel callback takes it in fire.
  if (cancel != nullptr && id) cancel->removeCallback(*id);
}

int WakeSlot::reason() const {
  std::lock_guard guard(mutex_);
  return reason_;
}

bool WakeSlot::fired() const {
  std::lock_guard guard(mutex_);
  return fired_;
}

}  // namespace varnel::base::detail
