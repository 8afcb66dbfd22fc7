#pragma once
// CancelState: the cancellation flag shared by one spawned task and everything it awaits.
//
// Cancelling is cooperative: it sets the flag and runs the callbacks that pending waits
// registered (a sleep, a keyed wait, a stream read, a socket read), each of which wakes
// its task at once. Code between two suspension points is never interrupted; a task
// notices cancellation by the result of what it awaited or by `co_await isCancelled()`.
//
// Threading contract: Thread-safe. Callbacks run on the thread that calls cancel(),
// after the internal lock has been released, each at most once.

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>

#include "base/async/job.h"

namespace varnel::base {

class CancelState {
 public:
  bool isCancelled() const { return cancelled_.load(std::memory_order_acquire); }

  // Sets the flag and runs every registered callback once. Later calls do nothing.
  void cancel();

  // Registers `callback` to run when cancel() is called. Returns its id, or nullopt when
  // the state is already cancelled (then the callback is dropped without running).
  std::optional<std::uint64_t> onCancel(Job callback);

  // Unregisters a callback. A callback that cancel() has already taken may still be
  // running or about to run; callbacks therefore hold what they touch by shared_ptr.
  void removeCallback(std::uint64_t id);

 private:
  std::atomic<bool> cancelled_{false};
  std::mutex mutex_;
  std::uint64_t nextId_ = 1;
  std::map<std::uint64_t, Job> callbacks_;
};

}  // namespace varnel::base
