#include "base/async/blocking_pool.h"

#include <algorithm>
#include <memory>

#include "base/async/detached_thread.h"

namespace varnel::base {

BlockingPool::BlockingPool(Clock& clock) : BlockingPool(clock, Options{}) {}

BlockingPool::BlockingPool(Clock& clock, Options options) : clock_(clock), options_(options) {}

BlockingPool::~BlockingPool() {
  std::unique_lock lock(mutex_);
  stopping_ = true;
  for (IdleWorker* worker : idleStack_) worker->wake.notify_one();
  changed_.wait(lock, [this] { return threads_ == 0; });
}

void BlockingPool::run(Job job) {
  {
    std::unique_lock lock(mutex_);
    if (static_cast<std::ptrdiff_t>(jobs_.size()) < idle_) {
      jobs_.push_back(std::move(job));
      IdleWorker* chosen = chooseIdle();
      changed_.notify_all();
      lock.unlock();
      // Outside the lock, so that the woken worker does not at once wait for it.
      if (chosen != nullptr) chosen->wake.notify_one();
      return;
    }
    ++threads_;
    changed_.notify_all();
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
      if (IdleWorker* chosen = chooseIdle()) chosen->wake.notify_one();
    } else {
      runHere = true;
    }
    changed_.notify_all();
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
    changed_.notify_all();  // under the lock: the destructor may be waiting for this
    return std::nullopt;
  }
  ++idle_;
  changed_.notify_all();
  if (freeSlots_.empty()) {
    idleSlots_.push_back(std::make_unique<IdleWorker>());
    freeSlots_.push_back(idleSlots_.back().get());
  }
  IdleWorker& self = *freeSlots_.back();
  freeSlots_.pop_back();
  self.signalled = false;
  idleStack_.push_back(&self);
  const auto deadline = clock_.steadyNow() + options_.idleTime;
  while (jobs_.empty()) {
    if (stopping_ || clock_.steadyNow() >= deadline) {
      forgetIdle(self);
      --idle_;
      --threads_;
      changed_.notify_all();
      return std::nullopt;
    }
    if (self.signalled) {
      // Woken for a job that another worker took first: wait again, as the newest.
      self.signalled = false;
      idleStack_.push_back(&self);
    }
    clock_.waitUntil(self.wake, lock, deadline);
  }
  forgetIdle(self);
  --idle_;
  Job job = std::move(jobs_.front());
  jobs_.pop_front();
  changed_.notify_all();
  return job;
}

BlockingPool::IdleWorker* BlockingPool::chooseIdle() {
  if (idleStack_.empty()) return nullptr;  // every idle worker is already on its way to a job
  IdleWorker* worker = idleStack_.back();
  idleStack_.pop_back();
  worker->signalled = true;
  return worker;
}

void BlockingPool::forgetIdle(IdleWorker& worker) {
  auto it = std::find(idleStack_.begin(), idleStack_.end(), &worker);
  if (it != idleStack_.end()) idleStack_.erase(it);
  freeSlots_.push_back(&worker);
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
    changed_.wait(lock);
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
