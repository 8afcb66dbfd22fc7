#pragma once
// Task<T>: a coroutine that produces a T (or nothing, for Task<void>).
//
// A Task is lazy: it starts when it is awaited (`co_await task`) or spawned
// (`spawn(executor, task)`), and it has exactly one awaiter. An exception that escapes the
// coroutine is rethrown to that awaiter. An awaited task inherits its awaiter's executor
// and cancellation; if it hops elsewhere (`co_await otherExecutor`), its awaiter still
// resumes on its own executor when it ends.
//
//   Task<int> answer() { co_return 42; }
//   Task<void> caller(SerialExecutor& node) {
//     int a = co_await answer();
//     co_await node;                       // now running on the node's thread
//     if (co_await isCancelled()) co_return;
//   }
//
// Awaitables of this runtime (sleepFor, offThread, Waiters, AsyncStream, executors) may be
// awaited only from a Task (or a spawned root), which is where they find the executor to
// resume on and the cancellation to observe.
//
// Threading contract: a Task object is used from one thread at a time (moved, awaited,
// destroyed). The coroutine runs on its executor's thread(s) only.

#include <coroutine>
#include <exception>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/async/cancel_state.h"
#include "base/async/executor.h"

namespace varnel::base {

namespace detail {

// What every coroutine promise of this runtime carries.
struct PromiseBase {
  Executor* executor = nullptr;        // where this coroutine runs now
  CancelState* cancel = nullptr;       // the root's cancellation (owned by the root)
  std::coroutine_handle<> continuation;
  Executor* continuationExecutor = nullptr;  // where the awaiter runs
};

template <class P>
concept RuntimePromise = std::is_base_of_v<PromiseBase, P>;

// Resumes the awaiter: directly when it runs on the same executor, otherwise by posting it
// to its own executor (resume where you were).
struct FinalAwaiter {
  bool await_ready() const noexcept { return false; }
  template <class P>
  std::coroutine_handle<> await_suspend(std::coroutine_handle<P> done) noexcept {
    PromiseBase& p = done.promise();
    if (!p.continuation) return std::noop_coroutine();
    if (p.continuationExecutor != nullptr && p.continuationExecutor != p.executor) {
      std::coroutine_handle<> next = p.continuation;
      p.continuationExecutor->post([next] { next.resume(); });
      return std::noop_coroutine();
    }
    return p.continuation;
  }
  void await_resume() const noexcept {}
};

template <class T>
class ResultSlot {
 public:
  template <class U>
  void return_value(U&& value) {
    result_.template emplace<1>(std::forward<U>(value));
  }
  void unhandled_exception() { result_.template emplace<2>(std::current_exception()); }
  T take() {
    if (result_.index() == 2) std::rethrow_exception(std::get<2>(result_));
    return std::move(std::get<1>(result_));
  }

 private:
  std::variant<std::monostate, T, std::exception_ptr> result_;
};

template <>
class ResultSlot<void> {
 public:
  void return_void() {}
  void unhandled_exception() { error_ = std::current_exception(); }
  void take() {
    if (error_) std::rethrow_exception(error_);
  }

 private:
  std::exception_ptr error_;
};

}  // namespace detail

template <class T = void>
class [[nodiscard]] Task {
 public:
  struct promise_type : detail::PromiseBase, detail::ResultSlot<T> {
    Task get_return_object() {
      return Task(std::coroutine_handle<promise_type>::from_promise(*this));
    }
    std::suspend_always initial_suspend() noexcept { return {}; }
    detail::FinalAwaiter final_suspend() noexcept { return {}; }
  };
  using Handle = std::coroutine_handle<promise_type>;

  Task() = default;
  Task(Task&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
  Task& operator=(Task&& other) noexcept {
    if (this != &other) {
      reset();
      handle_ = std::exchange(other.handle_, {});
    }
    return *this;
  }
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  ~Task() { reset(); }

  bool isValid() const { return static_cast<bool>(handle_); }

  class Awaiter {
   public:
    explicit Awaiter(Handle child) : child_(child) {}
    bool await_ready() const noexcept { return !child_ || child_.done(); }
    template <detail::RuntimePromise P>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<P> parent) noexcept {
      detail::PromiseBase& from = parent.promise();
      promise_type& to = child_.promise();
      to.executor = from.executor;
      to.cancel = from.cancel;
      to.continuation = parent;
      to.continuationExecutor = from.executor;
      return child_;
    }
    T await_resume() { return child_.promise().take(); }

   private:
    Handle child_;
  };
  Awaiter operator co_await() && noexcept { return Awaiter(handle_); }
  Awaiter operator co_await() & noexcept { return Awaiter(handle_); }

  // For runtime internals (spawn, blocking): gives up ownership of the frame.
  Handle release() { return std::exchange(handle_, {}); }

 private:
  explicit Task(Handle handle) : handle_(handle) {}
  void reset() {
    if (handle_) handle_.destroy();
    handle_ = {};
  }
  Handle handle_;
};

namespace detail {

// `co_await executor`: continues on that executor's thread. Always a suspension point,
// even when already there.
class HopAwaiter {
 public:
  explicit HopAwaiter(Executor& target) : target_(&target) {}
  bool await_ready() const noexcept { return false; }
  template <RuntimePromise P>
  void await_suspend(std::coroutine_handle<P> self) {
    self.promise().executor = target_;
    std::coroutine_handle<> h = self;
    target_->post([h] { h.resume(); });
  }
  void await_resume() const noexcept {}

 private:
  Executor* target_;
};

// Reads the task's own context without suspending.
class CancelledQuery {
 public:
  CancelledQuery() = default;
  bool await_ready() const noexcept { return false; }
  template <RuntimePromise P>
  bool await_suspend(std::coroutine_handle<P> self) noexcept {
    const PromiseBase& p = self.promise();
    value_ = p.cancel != nullptr && p.cancel->isCancelled();
    return false;
  }
  bool await_resume() const noexcept { return value_; }

 private:
  bool value_ = false;
};

class ExecutorQuery {
 public:
  ExecutorQuery() = default;
  bool await_ready() const noexcept { return false; }
  template <RuntimePromise P>
  bool await_suspend(std::coroutine_handle<P> self) noexcept {
    executor_ = self.promise().executor;
    return false;
  }
  Executor& await_resume() const noexcept { return *executor_; }

 private:
  Executor* executor_ = nullptr;
};

}  // namespace detail

// `co_await executor` moves the running task onto `executor`.
inline detail::HopAwaiter operator co_await(Executor& executor) {
  return detail::HopAwaiter(executor);
}

// `co_await isCancelled()`: whether the task's root has been cancelled. Never suspends.
inline detail::CancelledQuery isCancelled() { return detail::CancelledQuery(); }

// `co_await currentExecutor()`: the executor the task runs on. Never suspends.
inline detail::ExecutorQuery currentExecutor() { return detail::ExecutorQuery(); }

}  // namespace varnel::base
