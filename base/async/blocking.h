#pragma once
// blocking: lets a thread that is not an executor (a command-line path, a relay thread, a
// test's main thread) wait for work on an actor. It runs a task (or a plain closure) on
// `executor` and blocks the calling thread until it has ended, returning its result.
//
//   int count = blocking(node, [&] { return state.sessions.size(); });
//   Result<void> saved = blocking(node, saveAll(state));
//
// Called on an executor's thread it would deadlock or stall an actor, so it aborts there
// in every build.
//
// Threading contract: callable from any thread that is not running an executor's job.

#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "base/async/spawn.h"
#include "base/async/task.h"

namespace varnel::base {

namespace detail {

void checkNotOnExecutor();

template <class T>
struct BlockingSlot {
  std::mutex mutex;
  std::condition_variable done;
  bool finished = false;
  std::optional<T> value;
  std::exception_ptr error;
  void wait() {
    std::unique_lock lock(mutex);
    done.wait(lock, [&] { return finished; });
  }
  void finish() {
    std::lock_guard guard(mutex);
    finished = true;
    done.notify_all();
  }
};

// The task's frame (its locals and the arguments it holds) is destroyed before the caller
// is woken: a caller that goes on to free what the task used, or whose last share the task
// held, must not race the executor still ending the task.
template <class T>
Task<void> blockingBody(Task<T> task, BlockingSlot<T>* slot) {
  {
    Task<T> running = std::move(task);
    try {
      T value = co_await running;
      slot->value.emplace(std::move(value));
    } catch (...) {
      slot->error = std::current_exception();
    }
  }
  slot->finish();
}

inline Task<void> blockingBodyVoid(Task<void> task, BlockingSlot<bool>* slot) {
  {
    Task<void> running = std::move(task);
    try {
      co_await running;
      slot->value.emplace(true);
    } catch (...) {
      slot->error = std::current_exception();
    }
  }
  slot->finish();
}

}  // namespace detail

// Runs `task` as a root on `executor` and waits for its result. An exception thrown by
// the task is rethrown here. The task's frame is gone when this returns.
template <class T>
T blocking(Executor& executor, Task<T> task) {
  detail::checkNotOnExecutor();
  if constexpr (std::is_void_v<T>) {
    detail::BlockingSlot<bool> slot;
    // The caller's statement outlives the wait, so a task of a lambda called in place is
    // safe here, unlike a spawned one: it goes to the root directly.
    (void)detail::startRoot(executor, "blocking",
                            detail::functionRoot(&detail::blockingBodyVoid, std::move(task), &slot));
    slot.wait();
    if (slot.error) std::rethrow_exception(slot.error);
  } else {
    detail::BlockingSlot<T> slot;
    (void)detail::startRoot(executor, "blocking",
                            detail::functionRoot(&detail::blockingBody<T>, std::move(task), &slot));
    slot.wait();
    if (slot.error) std::rethrow_exception(slot.error);
    return std::move(*slot.value);
  }
}

// Runs the plain closure `fn` on `executor` and waits for its result.
template <class F>
  requires std::is_invocable_v<F&>
auto blocking(Executor& executor, F fn) -> std::invoke_result_t<F&> {
  using R = std::invoke_result_t<F&>;
  detail::checkNotOnExecutor();
  if constexpr (std::is_void_v<R>) {
    detail::BlockingSlot<bool> slot;
    executor.post([&] {
      fn();
      slot.value.emplace(true);
      slot.finish();
    });
    slot.wait();
  } else {
    detail::BlockingSlot<R> slot;
    executor.post([&] {
      slot.value.emplace(fn());
      slot.finish();
    });
    slot.wait();
    return std::move(*slot.value);
  }
}

}  // namespace varnel::base
