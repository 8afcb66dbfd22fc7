#pragma once
// Executor: somewhere jobs run. `post` runs a job soon, `postAfter` runs it once the
// executor's clock has moved on by a delay. Tasks keep the executor they run on and are
// always resumed there: a task that awaits a pool thread, a timer or another actor comes
// back to its own executor before its next line runs.
//
//   executor.post([] { ... });
//   TimerId timer = executor.postAfter(5s, [] { ... });
//   executor.cancelTimer(timer);
//
// An executor also keeps the roots spawned on it (spawn.h): shutting it down cancels
// them and lets them finish before it stops.
//
// Threading contract: post, postAfter, cancelTimer, clock and the spawned-root calls are
// thread-safe. An executor runs one job at a time (the awaitables of this runtime rely on
// it: a task cannot resume before the job that suspended it has returned); implementations
// say on which thread jobs run. An executor must outlive
// every task that runs on it and every job posted to it.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/async/clock.h"
#include "base/async/job.h"

namespace varnel::base {

class BlockingPool;
class CancelState;

// Names one pending timer of one executor.
struct TimerId {
  Clock::SteadyTime due{};
  std::uint64_t sequence = 0;
  bool operator==(const TimerId&) const = default;
};

class Executor {
 public:
  Executor() = default;
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;
  virtual ~Executor();

  // Queues `job`; jobs posted from one thread run in the order posted. Never blocks on
  // the job and never runs it inline.
  virtual void post(Job job) = 0;
  // Runs `job` once the clock reaches now + `delay` (a negative delay counts as zero).
  // Timers due at the same time run in the order they were set.
  virtual TimerId postAfter(Clock::Duration delay, Job job) = 0;
  // Drops a pending timer. Returns false when it already ran or was cancelled.
  virtual bool cancelTimer(TimerId id) = 0;
  virtual Clock& clock() const = 0;
  // Runs `job` at once on the calling thread as this executor's job (current() is this
  // executor meanwhile), when nothing of the executor runs or waits to run, so that the job
  // costs no thread switch; returns false and leaves `job` as it was otherwise, and always
  // for executors that cannot lend themselves. Never reentrant: from a job of this
  // executor it returns false. The job must not block, since the caller's thread waits.
  virtual bool runHereIfIdle(Job& job);

  // The executor whose job the calling thread is running, or null on other threads.
  static Executor* current();
  bool isCurrent() const { return current() == this; }

  // The pool that `offThread(fn)` without a pool uses for tasks on this executor.
  // Set once, before tasks use it; the pool must outlive the executor's tasks.
  void useBlockingPool(BlockingPool& pool) { pool_ = &pool; }
  BlockingPool* blockingPool() const { return pool_; }

  // Spawned roots (see spawn.h). Cancels every root spawned on this executor that is still
  // running, and every root spawned later.
  void cancelSpawned();
  std::size_t spawnedCount() const;

  // Used by spawn(): registers and unregisters a root.
  std::uint64_t addSpawned(std::shared_ptr<CancelState> state);
  void removeSpawned(std::uint64_t id);

  // Where a root that ended by an exception is reported: one line naming the root and the
  // exception. Set once, before roots run; standard error when never set.
  using FailureLog = std::function<void(std::string_view line)>;
  void setFailureLog(FailureLog log) { failureLog_ = std::move(log); }
  void reportFailure(std::string_view line) const;

 protected:
  // Marks the calling thread as running this executor's jobs while in scope.
  class CurrentScope {
   public:
    explicit CurrentScope(Executor* executor);
    ~CurrentScope();
    CurrentScope(const CurrentScope&) = delete;
    CurrentScope& operator=(const CurrentScope&) = delete;

   private:
    Executor* previous_;
  };

  // Runs `erase` (which removes an ended root from the list) and wakes whoever waits for
  // the list to empty, both under the lock that waiter checks the count under, so the
  // executor cannot be destroyed between the two. Called from any thread.
  virtual void changeSpawned(const std::function<void()>& erase) { erase(); }

 private:
  BlockingPool* pool_ = nullptr;
  FailureLog failureLog_;
  mutable std::mutex spawnedMutex_;
  bool cancellingSpawned_ = false;
  std::uint64_t nextSpawned_ = 1;
  std::unordered_map<std::uint64_t, std::shared_ptr<CancelState>> spawned_;
};

namespace detail {
// Prints `what` to stderr and aborts: for broken preconditions that must stop the
// process in every build (a blocking() call on an executor thread).
[[noreturn]] void fatal(const char* what);
}  // namespace detail

}  // namespace varnel::base
