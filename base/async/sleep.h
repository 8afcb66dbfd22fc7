#pragma once
// sleepFor: `co_await sleepFor(duration)` suspends the task for `duration` of its
// executor's clock and resumes it on its executor. It says why it woke: the time passed,
// or the task was cancelled (then it wakes at once, and at once if already cancelled).
//
//   if (co_await sleepFor(5s) == SleepEnd::Cancelled) co_return;
//
// Threading contract: awaited from a Task only; the sleep's timer lives on the task's
// executor and is removed from it when the sleep is cancelled.

#include <coroutine>
#include <cstdint>
#include <memory>
#include <optional>

#include "base/async/clock.h"
#include "base/async/task.h"

namespace varnel::base {

enum class SleepEnd { Elapsed, Cancelled };

namespace detail {
struct SleepState;

class SleepAwaiter {
 public:
  explicit SleepAwaiter(Clock::Duration duration) : duration_(duration) {}
  bool await_ready() const noexcept { return false; }
  template <RuntimePromise P>
  bool await_suspend(std::coroutine_handle<P> self) {
    return start(self, self.promise());
  }
  SleepEnd await_resume();

 private:
  bool start(std::coroutine_handle<> self, PromiseBase& promise);

  Clock::Duration duration_;
  std::shared_ptr<SleepState> state_;
  CancelState* cancel_ = nullptr;
  std::optional<std::uint64_t> cancelCallback_;
  SleepEnd immediate_ = SleepEnd::Elapsed;
};
}  // namespace detail

inline detail::SleepAwaiter sleepFor(Clock::Duration duration) {
  return detail::SleepAwaiter(duration);
}

}  // namespace varnel::base
