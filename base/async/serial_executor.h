#pragma once
// SerialExecutor: an actor's executor: one thread of its own running one FIFO queue.
//
// `co_await actor` moves a task onto it. Like the actors it stands for it is reentrant:
// while a task is suspended, other tasks of the same actor run. Code between two
// suspension points never interleaves with other work of the actor, so state read before
// a `co_await` must be checked again after it.
//
//   SystemClock clock;
//   SerialExecutor node("node", clock);
//   spawn(node, serve(state));
//
// An idle actor lends itself: `runHereIfIdle` runs one job on the caller's thread while the
// actor's own thread waits, for a caller whose answer would otherwise wait for two thread
// switches (there and back). Everything the job posts runs on the actor's thread as usual.
//
// Threading contract: Thread-safe (post, postAfter, cancelTimer, runHereIfIdle from any
// thread). Jobs and tasks run on the executor's own thread (a lent job on its caller's), one
// at a time, in FIFO order per posting thread;
// timers due at the same moment run in the order they were set. The destructor (never
// from the executor's own thread) cancels the roots spawned on it, runs until they have
// ended, then stops the thread; timers still pending are dropped.

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "base/async/executor.h"
#include "base/async/job_queue.h"
#include "base/async/spin_wait.h"

namespace varnel::base {

class SerialExecutor final : public Executor {
 public:
  // Starts the thread at once; `name` (up to 15 bytes shown) names it for debuggers.
  // `clock` must outlive the executor.
  SerialExecutor(std::string name, Clock& clock);
  ~SerialExecutor() override;

  void post(Job job) override;
  TimerId postAfter(Clock::Duration delay, Job job) override;
  bool cancelTimer(TimerId id) override;
  Clock& clock() const override { return clock_; }
  bool runHereIfIdle(Job& job) override;

  const std::string& name() const { return name_; }

 protected:
  void changeSpawned(const std::function<void()>& erase) override;

 private:
  void run();
  void giveBack();
  // Wakes the thread for a change made under the lock.
  void wakeLocked();

  const std::string name_;
  Clock& clock_;
  std::mutex mutex_;
  std::condition_variable wake_;
  detail::JobQueue queue_;
  bool stopping_ = false;
  // Before it sleeps the thread spins a little (spin_wait.h): an answer from the blocking
  // pool or another actor often comes within microseconds, and then needs no wake-up.
  detail::SpinWait spin_;
  bool spinning_ = false;            // out of its wait: posts set `posted_`, not notify
  std::atomic<bool> posted_{false};  // something changed while it spun
  bool running_ = false;       // the thread runs a batch (lock released meanwhile)
  bool lent_ = false;          // another thread runs a job as this executor
  bool wakeOnReturn_ = false;  // the thread has something to look at once the lent job ends
  std::thread thread_;  // last: starts after every field above exists
};

}  // namespace varnel::base
