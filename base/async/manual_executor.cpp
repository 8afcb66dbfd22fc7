/*
 * Drives jobs and timers on the calling thread against a clock moved by hand. Posting only queues
 * under the mutex; the run methods pop one job under it and run it unlocked, so a job may post or
 * cancel here without deadlock. advance builds on runDue, which builds on runReady.
 */
#include "base/async/manual_executor.h"

#include <utility>

namespace varnel::base {

ManualExecutor::ManualExecutor(ManualClock& clock) : clock_(clock) {}

ManualExecutor::~ManualExecutor() {
  cancelSpawned();
  runReady();
}

void ManualExecutor::post(Job job) {
  std::lock_guard guard(mutex_);
  queue_.push(std::move(job));
}

TimerId ManualExecutor::postAfter(Clock::Duration delay, Job job) {
  if (delay < Clock::Duration::zero()) delay = Clock::Duration::zero();
  std::lock_guard guard(mutex_);
  return queue_.addTimer(clock_.steadyNow() + delay, std::move(job));
}

bool ManualExecutor::cancelTimer(TimerId id) {
  // Declared before the guard, so the job's captures are destroyed after the mutex is released.
  std::optional<Job> dropped;
  std::lock_guard guard(mutex_);
  dropped = queue_.removeTimer(id);
  return dropped.has_value();
}

bool ManualExecutor::runOne() {
  CurrentScope scope(this);
  std::optional<Job> job;
  {
    std::lock_guard guard(mutex_);
    job = queue_.popReady();
  }
  if (!job) return false;
  (*job)();
  return true;
}

std::size_t ManualExecutor::runReady() {
  CurrentScope scope(this);
  std::size_t ran = 0;
  for (;;) {
    std::optional<Job> job;
    {
      std::lock_guard guard(mutex_);
      job = queue_.popReady();
    }
    if (!job) return ran;
    (*job)();
    ++ran;
  }
}

std::size_t ManualExecutor::runDue() {
  std::size_t ran = 0;
  for (;;) {
    ran += runReady();
    std::lock_guard guard(mutex_);
    // A job posted by another thread since runReady returned also keeps the loop going.
    if (queue_.releaseDue(clock_.steadyNow()) == 0 && !queue_.hasReady()) return ran;
  }
}

std::size_t ManualExecutor::advance(Clock::Duration by) {
  const auto target = clock_.steadyNow() + by;
  std::size_t ran = runDue();
  // The next deadline is read afresh each turn: with timers 3 s and 7 s away, advancing 5 s stops
  // at 3 s and ends at 5 s, and a 1 s timer set by the first job still fires at 4 s.
  for (;;) {
    auto due = nextDue();
    if (!due || *due > target) break;
    if (*due > clock_.steadyNow()) clock_.advance(*due - clock_.steadyNow());
    ran += runDue();
  }
  if (target > clock_.steadyNow()) clock_.advance(target - clock_.steadyNow());
  ran += runDue();
  return ran;
}

std::size_t ManualExecutor::readyCount() const {
  std::lock_guard guard(mutex_);
  return queue_.readyCount();
}

std::size_t ManualExecutor::timerCount() const {
  std::lock_guard guard(mutex_);
  return queue_.timerCount();
}

std::optional<Clock::SteadyTime> ManualExecutor::nextDue() const {
  std::lock_guard guard(mutex_);
  return queue_.nextDue();
}

}  // namespace varnel::base
