#pragma once
// spawn: starts a Task<void> as a root on an executor and returns at once.
//
// The root runs detached: nobody awaits it. The returned SpawnHandle can cancel it (a flag
// that its sleeps, keyed waits and stream reads observe at once) and tell whether it has
// ended. A root that outlives its owner must hold the owner through std::weak_ptr and
// check it after every resume.
//
//   SpawnHandle ticker = spawn(node, tick(weak_from_this()));
//   ...
//   ticker.cancel();
//
// An exception that escapes a root is a bug: it ends the process (std::terminate).
// The executor keeps a list of its roots: destroying it cancels them and lets them end.
//
// Threading contract: spawn may be called from any thread. SpawnHandle is thread-safe and
// may be copied; dropping every handle does not cancel the root.

#include <atomic>
#include <memory>

#include "base/async/cancel_state.h"
#include "base/async/executor.h"
#include "base/async/task.h"

namespace varnel::base {

namespace detail {
struct SpawnState {
  CancelState cancel;
  std::atomic<bool> finished{false};
};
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

SpawnHandle spawn(Executor& executor, Task<void> task);

}  // namespace varnel::base
