#include "base/async/blocking_pool.h"

#include <memory>

#include "base/async/detached_thread.h"

namespace varnel::base {

BlockingPool::BlockingPool(Clock& clock) : BlockingPool(clock, Options{}) {}

BlockingPool::BlockingPool(Clock& clock, Options options) : clock_(clock), options_(options) {}

BlockingPool::~BlockingPool() {
  std::unique_lock lock(mutex_);
  stopping_ = true;
  condition_.notify_all();
  condition_.wait(lock, [this] { return threads_ == 0; });
}

void BlockingPool::run(Job job) {
  {
    std::lock_guard guard(mutex_);
    if (static_cast<std::ptrdiff_t>(jobs_.size()) < idle_) {
      jobs_.push_back(std::move(job));
      condition_.notify_all();
      return;
    }
    ++threads_;
    condition_.notify_all();
  }
  // The job rides in a shared holder so that it is still here if no thread can start.
  auto holder = std::make_shared<Job>(std::move(job));
  auto started = DetachedThread::start("blocking", [this, holder] {
    workerLoop(std::move(*holder));
  });
  if (started.isOk()) return;
  // No new thread: queue the job for a live worker, or, when there is none, run it here
  // rather than lose it (its awaiting task would otherwise never resume).
  bool runHere = false;
  {
    std::lock_guard guard(mutex_);
    --threads_;
    if (threads_ > 0) {
      jobs_.push_back(std::move(*holder));
    } else {
      runHere = true;
    }
    condition_.notify_all();
  }
  if (runHere) (*holder)();
}

void BlockingPool::workerLoop(Job first) {
  Job job = std::move(first);
  for (;;) {
    job();
    job = Job();
    std::optional<Job> next = nextJob();
    if (!next) return;  // the pool may be gone from here on
    job = std::move(*next);
  }
}

std::optional<Job> BlockingPool::nextJob() {
  std::unique_lock lock(mutex_);
  if (jobs_.empty() && (idle_ >= options_.maxIdle || stopping_)) {
    --threads_;
    condition_.notify_all();  // under the lock: the destructor may be waiting for this
    return std::nullopt;
  }
  ++idle_;
  condition_.notify_all();
  const auto deadline = clock_.steadyNow() + options_.idleTime;
  while (jobs_.empty()) {
    if (stopping_ || clock_.steadyNow() >= deadline) {
      --idle_;
      --threads_;
      condition_.notify_all();
      return std::nullopt;
    }
    clock_.waitUntil(condition_, lock, deadline);
  }
  --idle_;
  Job job = std::move(jobs_.front());
  jobs_.pop_front();
  condition_.notify_all();
  return job;
}

BlockingPool::Counts BlockingPool::counts() const {
  std::lock_guard guard(mutex_);
  return Counts{.threads = threads_, .idle = idle_, .queued = jobs_.size()};
}

BlockingPool::Counts BlockingPool::waitForCounts(
    const std::function<bool(const Counts&)>& until) const {
  std::unique_lock lock(mutex_);
  for (;;) {
    Counts now{.threads = threads_, .idle = idle_, .queued = jobs_.size()};
    if (until(now)) return now;
    condition_.wait(lock);
  }
}

namespace detail {
BlockingPool& poolOf(BlockingPool* given, const PromiseBase& promise) {
  if (given != nullptr) return *given;
  if (promise.executor == nullptr || promise.executor->blockingPool() == nullptr)
    fatal("offThread without a pool on an executor that has none");
  return *promise.executor->blockingPool();
}
}  // namespace detail

}  // namespace varnel::base
