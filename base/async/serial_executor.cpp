#include "base/async/serial_executor.h"

#include <pthread.h>

#include <deque>
#include <utility>

namespace varnel::base {

SerialExecutor::SerialExecutor(std::string name, Clock& clock)
    : name_(std::move(name)),
      clock_(clock),
      spin_(std::chrono::microseconds(20)),
      thread_([this] { run(); }) {}

SerialExecutor::~SerialExecutor() {
  if (isCurrent()) detail::fatal("SerialExecutor destroyed on its own thread");
  {
    std::lock_guard guard(mutex_);
    stopping_ = true;
  }
  cancelSpawned();
  {
    std::lock_guard guard(mutex_);
    wake_.notify_all();
  }
  thread_.join();
}

void SerialExecutor::post(Job job) {
  std::lock_guard guard(mutex_);
  const bool wasIdle = !queue_.hasReady();
  queue_.push(std::move(job));
  if (wasIdle) wakeLocked();
}

void SerialExecutor::wakeLocked() {
  if (lent_) {
    // While lent the thread could not run anything: it is woken once, when the job returns.
    wakeOnReturn_ = true;
  } else if (spinning_) {
    posted_.store(true, std::memory_order_release);
  } else {
    wake_.notify_one();
  }
}

TimerId SerialExecutor::postAfter(Clock::Duration delay, Job job) {
  if (delay < Clock::Duration::zero()) delay = Clock::Duration::zero();
  std::lock_guard guard(mutex_);
  const auto due = clock_.steadyNow() + delay;
  const auto before = queue_.nextDue();
  TimerId id = queue_.addTimer(due, std::move(job));
  if (!before || due < *before) wakeLocked();
  return id;
}

bool SerialExecutor::runHereIfIdle(Job& job) {
  {
    std::lock_guard guard(mutex_);
    // A timer already due goes first, as it would on the thread.
    const auto due = queue_.nextDue();
    if (running_ || lent_ || stopping_ || queue_.hasReady() || (due && *due <= clock_.steadyNow()))
      return false;
    lent_ = true;
  }
  // Declared in this order so that the job's captures are freed while it still counts as
  // this executor's, and the thread gets the executor back even when the job throws.
  struct Return {
    SerialExecutor& executor;
    ~Return() { executor.giveBack(); }
  } handBack{*this};
  CurrentScope scope(this);
  Job taken = std::move(job);
  taken();
  return true;
}

void SerialExecutor::giveBack() {
  std::lock_guard guard(mutex_);
  lent_ = false;
  if (wakeOnReturn_) {
    wakeOnReturn_ = false;
    wakeLocked();  // the thread may be asleep or still spinning
  }
}

bool SerialExecutor::cancelTimer(TimerId id) {
  std::optional<Job> dropped;  // destroyed after the lock is released
  std::lock_guard guard(mutex_);
  dropped = queue_.removeTimer(id);
  return dropped.has_value();
}

void SerialExecutor::changeSpawned(const std::function<void()>& erase) {
  // Erased and notified under the loop's lock (taken before the list's own, as the loop
  // does): once the loop sees the last root gone it may return and the executor be
  // destroyed, so nothing here may touch it after the lock is released.
  std::lock_guard guard(mutex_);
  erase();
  posted_.store(true, std::memory_order_release);
  wake_.notify_all();
}

void SerialExecutor::run() {
  pthread_setname_np(pthread_self(), name_.substr(0, 15).c_str());
  CurrentScope scope(this);
  std::deque<Job> batch;
  std::unique_lock lock(mutex_);
  bool spun = false;  // once per idle spell: a spin that found nothing is followed by sleep
  for (;;) {
    if (lent_) {
      wakeOnReturn_ = true;
      wake_.wait(lock);
      continue;
    }
    queue_.releaseDue(clock_.steadyNow());
    if (queue_.hasReady()) {
      spun = false;
      queue_.swapReady(batch);
      running_ = true;
      lock.unlock();
      for (Job& job : batch) {
        job();
        job = Job();  // free what it held before the next job runs
      }
      batch.clear();
      lock.lock();
      running_ = false;
      continue;
    }
    if (stopping_ && spawnedCount() == 0) break;
    if (!spun && !stopping_ && spin_.shouldSpin()) {
      spun = true;
      spinning_ = true;
      posted_.store(false, std::memory_order_relaxed);
      lock.unlock();
      spin_.spin(posted_);
      lock.lock();
      spinning_ = false;
      continue;
    }
    if (auto due = queue_.nextDue()) {
      clock_.waitUntil(wake_, lock, *due);
    } else {
      wake_.wait(lock);
    }
  }
}

}  // namespace varnel::base
