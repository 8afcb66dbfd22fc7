#pragma once
// WakeSlot (internal): one suspended task waiting for one of several wake-ups (a notify,
// a timer, a cancellation, an item). Whoever fires it first resumes the task, exactly
// once, by posting it to the task's executor; later fires do nothing.
//
// Threading contract: Thread-safe. Held by shared_ptr by everything that may fire it.

#include <coroutine>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "base/async/task.h"

namespace varnel::base::detail {

class WakeSlot : public std::enable_shared_from_this<WakeSlot> {
 public:
  WakeSlot(std::coroutine_handle<> task, Executor* executor) : task_(task), executor_(executor) {}

  // Resumes the task with `reason` unless it was fired before. Returns whether this call
  // fired it. Cancels the attached timer, if any.
  bool fire(int reason);
  // Attaches the timer that ends the wait; cancels it at once if the slot already fired.
  void attachTimer(TimerId timer);
  // Registers with `cancel` so that cancelling fires the slot with `reason`. Returns false
  // (and registers nothing) when already cancelled.
  bool watchCancel(CancelState* cancel, int reason);
  // Unregisters from the cancel state; call from await_resume.
  void unwatchCancel();

  int reason() const;
  bool fired() const;
  Executor* executor() const { return executor_; }

 private:
  std::coroutine_handle<> task_;
  Executor* executor_;
  mutable std::mutex mutex_;
  bool fired_ = false;
  int reason_ = 0;
  std::optional<TimerId> timer_;
  CancelState* cancel_ = nullptr;
  std::optional<std::uint64_t> cancelCallback_;
};

}  // namespace varnel::base::detail
