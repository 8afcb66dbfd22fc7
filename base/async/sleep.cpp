/*
 * Puts a coroutine to sleep until its timer fires or its task is cancelled, whichever comes first.
 * start() shares one SleepState between the timer callback and the cancel callback, and the one
 * that flips `done` first sets `end` and gets the task resumed. await_resume() then unregisters
 * the cancel callback and reports the result.
 */
#include "base/async/sleep.h"

#include <atomic>

namespace varnel::base::detail {

struct SleepState {
  std::atomic<bool> done{false};
  std::coroutine_handle<> task;
  Executor* executor = nullptr;
  TimerId timer;
  SleepEnd end = SleepEnd::Elapsed;
};

bool SleepAwaiter::start(std::coroutine_handle<> self, PromiseBase& promise) {
  if (promise.cancel != nullptr && promise.cancel->isCancelled()) {
    immediate_ = SleepEnd::Cancelled;
    return false;
  }
  auto state = std::make_shared<SleepState>();
  state->task = self;
  state->executor = promise.executor;
  state_ = state;
  // The timer runs on the task's own executor, so it resumes the task directly.
  state->timer = promise.executor->postAfter(duration_, [state] {
    if (state->done.exchange(true)) return;
    state->end = SleepEnd::Elapsed;
    state->task.resume();
  });
  if (promise.cancel != nullptr) {
    cancel_ = promise.cancel;
    cancelCallback_ = promise.cancel->onCancel([state] {
      // The exchange lets a single callback through, so the handle is not resumed twice when timer
      // and cancellation meet.
      if (state->done.exchange(true)) return;
      state->executor->cancelTimer(state->timer);
      state->end = SleepEnd::Cancelled;
      std::coroutine_handle<> task = state->task;
      // cancel() may run on another thread, so the resume is posted to the task's executor.
      state->executor->post([task] { task.resume(); });
    });
    if (!cancelCallback_) {
      // Cancelled between the check above and now: wake as a cancelled sleep.
      if (!state->done.exchange(true)) {
        promise.executor->cancelTimer(state->timer);
        state_.reset();
        immediate_ = SleepEnd::Cancelled;
        return false;
      }
    }
  }
  return true;
}

SleepEnd SleepAwaiter::await_resume() {
  if (cancelCallback_) cancel_->removeCallback(*cancelCallback_);
  // state_ is null when start() returned false; the answer is then in immediate_.
  return state_ ? state_->end : immediate_;
}

}  // namespace varnel::base::detail
