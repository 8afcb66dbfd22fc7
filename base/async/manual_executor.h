#pragma once
// ManualExecutor: an executor for tests that runs nothing by itself. The test thread runs
// what is ready (`runReady`) and moves a ManualClock forward (`advance`), which runs every
// timer in due order exactly when the clock passes its deadline, never early.
//
//   ManualClock clock;
//   ManualExecutor executor(clock);
//   spawn(executor, waitThenAct());
//   executor.runReady();            // runs up to the first sleep
//   executor.advance(10s);          // fires what falls due within those 10 s, in order
//
// Threading contract: post, postAfter and cancelTimer are thread-safe; runReady, runDue and
// advance run jobs on the calling thread and must be called from one thread at a time
// (the test's). While they run jobs, Executor::current() is this executor.

#include <cstddef>
#include <mutex>
#include <optional>

#include "base/async/clock.h"
#include "base/async/executor.h"
#include "base/async/job_queue.h"

namespace varnel::base {

class ManualExecutor final : public Executor {
 public:
  explicit ManualExecutor(ManualClock& clock);
  // Cancels the roots spawned here and runs what is ready, so cancelled roots can end.
  ~ManualExecutor() override;

  void post(Job job) override;
  TimerId postAfter(Clock::Duration delay, Job job) override;
  bool cancelTimer(TimerId id) override;
  Clock& clock() const override { return clock_; }

  // Runs the first ready job, if any. Returns whether one ran.
  bool runOne();
  // Runs ready jobs, including jobs they post, until none is left. Returns how many ran.
  std::size_t runReady();
  // Runs the timers due at the clock's present time and everything ready, repeatedly,
  // until nothing more is due. Returns how many jobs ran.
  std::size_t runDue();
  // Moves the clock forward by `by`, stopping at each timer's deadline on the way to run
  // it (and what it makes ready) before going on. Returns how many jobs ran.
  std::size_t advance(Clock::Duration by);

  std::size_t readyCount() const;
  std::size_t timerCount() const;
  std::optional<Clock::SteadyTime> nextDue() const;

 private:
  ManualClock& clock_;
  mutable std::mutex mutex_;
  detail::JobQueue queue_;
};

}  // namespace varnel::base
