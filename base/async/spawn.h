#pragma once
// spawn: starts a coroutine as a root on an executor and returns at once.
//
// The root runs detached: nobody awaits it. The returned SpawnHandle can cancel it (a flag
// that its sleeps, keyed waits and stream reads observe at once) and tell whether it has
// ended. A root that outlives its owner must hold the owner through std::weak_ptr and
// check it after every resume.
//
//   SpawnHandle ticker = spawn(node, tick, weak_from_this());          // a function and arguments
//   spawn(node, "greeter", [name]() -> Task<void> { co_await greet(name); });   // a callable
//   ...
//   ticker.cancel();
//
// Both forms keep what the root needs in the root's own frame for as long as it runs: the
// callable (a capturing lambda's captures live as long as its body), or the function's
// arguments (copies; a reference parameter is given std::ref and must outlive the root).
// A Task made before the call is refused: `spawn(node, [x]() -> Task<void> {...}())` would
// leave the task reading a closure that died at the end of the statement, and nothing tells
// such a task from one of a plain function. So no form takes a Task, not even as one of a
// function's arguments.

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

template <class T>
inline constexpr bool isTask = false;
template <class T>
inline constexpr bool isTask<Task<T>> = true;

// An owner whose roots run on its own executor, and whose destructor waits for that
// executor, says `static constexpr bool kHeldWeaklyByRoots = true;`: a share of it kept as a
// root's argument would, when it is the last one, run the destructor on the executor it
// waits for. Such roots take a std::weak_ptr or a plain pointer.
template <class T>
inline constexpr bool refusedAsRootArgument = false;
template <class T>
  requires requires { T::kHeldWeaklyByRoots; }
inline constexpr bool refusedAsRootArgument<std::shared_ptr<T>> = T::kHeldWeaklyByRoots;

// The arguments are this frame's parameters: they live until the function's task ends.
template <class R, class... Params, class... Args>
Root functionRoot(R (*function)(Params...), Args... arguments) {
  co_await function(std::move(arguments)...);
}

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

// Runs `function(arguments...)` (a coroutine function returning Task<void>: a free or static
// member function, or a lambda without captures) as a root on `executor`; the arguments are
// kept in the root's frame until it ends. A share of an owner that is held weakly by roots
// is refused (see `refusedAsRootArgument`); a callable's captures cannot be checked so, and
// follow the same rule by hand.
template <class R, class... Params, class... Args>
  requires std::same_as<R, Task<void>> && (!detail::isTask<std::decay_t<Args>> && ...) &&
           (!detail::refusedAsRootArgument<std::decay_t<Args>> && ...) &&
           std::invocable<R (*)(Params...), std::decay_t<Args>&&...>
SpawnHandle spawn(Executor& executor, R (*function)(Params...), Args&&... arguments) {
  return detail::startRoot(executor, "root",
                           detail::functionRoot(function, std::decay_t<Args>(std::forward<Args>(arguments))...));
}

// A lambda without captures (it converts to a function pointer), with its arguments.
template <class F, class... Args>
  requires(!std::is_pointer_v<std::decay_t<F>>) && requires(std::decay_t<F>& f) { +f; } &&
           std::is_function_v<std::remove_pointer_t<decltype(+std::declval<std::decay_t<F>&>())>>
SpawnHandle spawn(Executor& executor, F&& function, Args&&... arguments) {
  return spawn(executor, +function, std::forward<Args>(arguments)...);
}

// A task made before the call: refused (see the top of this file).
SpawnHandle spawn(Executor& executor, Task<void> task) = delete;

}  // namespace varnel::base
