#pragma once
// spawn: starts a coroutine as a root on an executor and returns at once.
//
// The root runs detached: nobody awaits it. The returned SpawnHandle can cancel it (a flag
// that its sleeps, keyed waits and stream reads observe at once) and tell whether it has
// ended. A root that outlives its owner must hold the owner through std::weak_ptr and
// check it after every resume.
//
//   SpawnHandle ticker = spawn(node, "ticker", [weak = weak_from_this()] { return tick(weak); });
//   spawn(node, "greeter", [name]() -> Task<void> { co_await greet(name); });   // safe
//   ...
//   ticker.cancel();
//
// spawn takes the callable and keeps it in the root's own frame for as long as the root
// runs, so a capturing lambda coroutine is safe: its captures live as long as its body.
// (Calling such a lambda at once, `spawn(node, [x]() -> Task<void> {...}())`, would leave
// the task reading a closure that died at the end of the statement.)
//
// An exception that escapes a root is caught at the root and reported on the executor's
// failure log as one line with the root's name; it never ends the process. The executor
// keeps a list of its roots: destroying it cancels them and lets them end.
//
// Threading contract: spawn may be called from any thread. SpawnHandle is thread-safe and
// may be copied; dropping every handle does not cancel the root.

#include <atomic>
#include <concepts>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "base/async/cancel_state.h"
#include "base/async/executor.h"
#include "base/async/task.h"

namespace varnel::base {

namespace detail {
struct SpawnState {
  CancelState cancel;
  std::atomic<bool> finished{false};
};

// The frame of a root: awaits the body, reports an escaping exception, destroys itself.
struct Root {
  struct promise_type : PromiseBase {
    std::shared_ptr<SpawnState> state;       // shared with the SpawnHandles
    std::shared_ptr<CancelState> registered;  // the executor's list holds this too
    Executor* origin = nullptr;
    std::uint64_t registration = 0;
    std::string name;

    ~promise_type();
    Root get_return_object() {
      return Root{std::coroutine_handle<promise_type>::from_promise(*this)};
    }
    std::suspend_always initial_suspend() noexcept { return {}; }
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_void() {}
    void unhandled_exception();
  };
  std::coroutine_handle<promise_type> handle;
};

template <class F>
Root callableRoot(F callable) {
  co_await callable();
}

Root taskRoot(Task<void> task);
}  // namespace detail

class SpawnHandle {
 public:
  SpawnHandle() = default;
  explicit SpawnHandle(std::shared_ptr<detail::SpawnState> state) : state_(std::move(state)) {}

  // Requests cancellation; returns at once. Does nothing on an empty handle.
  void cancel() const;
  bool isCancelled() const;
  // True once the root's coroutine has ended (or was never run).
  bool isFinished() const;

 private:
  std::shared_ptr<detail::SpawnState> state_;
};

namespace detail {
SpawnHandle startRoot(Executor& executor, std::string name, Root root);
}

// Runs `callable()` (a Task<void>) as the root `name` on `executor`; the callable lives in
// the root's frame until the root ends.
template <class F>
  requires std::same_as<std::invoke_result_t<std::decay_t<F>&>, Task<void>>
SpawnHandle spawn(Executor& executor, std::string name, F&& callable) {
  return detail::startRoot(executor, std::move(name),
                           detail::callableRoot<std::decay_t<F>>(std::forward<F>(callable)));
}

// Runs a task made by a named coroutine function whose parameters are values (or
// references that outlive the root). For a lambda, pass the lambda itself (above).
SpawnHandle spawn(Executor& executor, Task<void> task);

}  // namespace varnel::base
