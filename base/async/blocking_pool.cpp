#include "base/async/blocking_pool.h"

#include <algorithm>
#include <memory>

#include "base/async/detached_thread.h"

namespace varnel::base {

BlockingPool::BlockingPool(Clock& clock) : BlockingPool(clock, Options{}) {}

BlockingPool::BlockingPool(Clock& clock, Options options)
    : clock_(clock), options_(options), spin_(options.spinTime) {}

BlockingPool::~BlockingPool() {
  std::unique_lock lock(mutex_);
  stopping_ = true;
  for (IdleWorker* worker : idleStack_) worker->wake.notify_one();
  changed_.wait(lock, [this] { return threads_ == 0; });
}

void BlockingPool::run(Job job, Job handBack, PoolLane lane) {
  std::optional<Work> first;
  {
    std::unique_lock lock(mutex_);
    // Every job joins its lane's queue, so that it never starts before its lane's older
    // jobs, nor beside them past the lane's limit: those may be queued for an idle worker
    // that has not taken them yet (one handing a result back counts as idle).
    const std::size_t readyBefore = ready_;
    enqueue(Work{std::move(job), std::move(handBack), lane});
    if (ready_ == readyBefore) {
      // Its lane runs all it may: it starts once one of those ends.
      changed_.notify_all();
      return;
    }
    if (ready_ <= static_cast<std::size_t>(idle_)) {
      IdleWorker* chosen = chooseIdle();
      changed_.notify_all();
      lock.unlock();
      // Outside the lock, so that the woken worker does not at once wait for it.
      if (chosen != nullptr) chosen->wake.notify_one();
      return;
    }
    if (threads_ >= std::max(options_.maxThreads, 1)) {
      // Every thread is busy: a worker takes it in its lane's turn.
      changed_.notify_all();
      return;
    }
    // A new thread, for the job whose turn it is.
    ++threads_;
    first = dequeue();
    changed_.notify_all();
  }
  // The work rides in a shared holder so that it is still here if no thread can start.
  auto holder = std::make_shared<Work>(std::move(*first));
  auto started = DetachedThread::start("blocking", [this, holder] {
    workerLoop(std::move(*holder));
  });
  if (started.isOk()) return;
  // No new thread: queue the work for a live worker, or, when there is none, run it here
  // rather than lose it (its awaiting task would otherwise never resume).
  bool runHere = false;
  {
    std::lock_guard guard(mutex_);
    --threads_;
    finished(holder->lane.key);
    if (threads_ > 0) {
      enqueue(std::move(*holder));
      if (IdleWorker* chosen = chooseIdle()) chosen->wake.notify_one();
    } else {
      runHere = true;
    }
    changed_.notify_all();
  }
  if (runHere) {
    holder->job();
    if (holder->handBack) holder->handBack();
  }
}

void BlockingPool::workerLoop(Work first) {
  Work work = std::move(first);
  for (;;) {
    work.job();
    work.job = Job();
    std::optional<Work> next = nextWork(std::move(work.handBack), work.lane.key);
    if (!next) return;  // the pool may be gone from here on
    work = std::move(*next);
  }
}

std::optional<BlockingPool::Work> BlockingPool::nextWork(Job handBack, std::uint64_t lane) {
  std::unique_lock lock(mutex_);
  finished(lane);
  if (ready_ > 0) {
    Work work = dequeue();
    changed_.notify_all();
    lock.unlock();
    if (handBack) handBack();
    return work;
  }
  if (!handBack && (idle_ >= options_.maxIdle || stopping_)) {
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
  self.ready.store(false, std::memory_order_relaxed);
  idleStack_.push_back(&self);
  // The idle time runs from here, spin and hand-back included.
  const auto deadline = clock_.steadyNow() + options_.idleTime;
  // Idle (and spinning) before the hand-back, not after: the task it resumes often asks
  // for the next job at once, and must find this worker waiting for it rather than wake
  // another or start a thread.
  const bool spin = !stopping_ && spin_.shouldSpin();
  if (spin || handBack) {
    self.spinning = spin;
    lock.unlock();
    if (handBack) {
      handBack();
      handBack = Job();
    }
    if (spin) spin_.spin(self.ready);
    lock.lock();
    self.spinning = false;
  }
  while (ready_ == 0) {
    // Idle past the limit (it went idle for a hand-back without asking), stopping, or
    // idle for the whole idle time: the worker ends.
    if (idle_ > options_.maxIdle || stopping_ || clock_.steadyNow() >= deadline) {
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
  Work work = dequeue();
  changed_.notify_all();
  return work;
}

void BlockingPool::enqueue(Work work) {
  const std::uint64_t key = work.lane.key;
  LaneState& lane = lanes_[key];
  lane.queued.push_back(std::move(work));
  ++queued_;
  if (lane.inTurns) {
    ++ready_;
  } else if (!atLimit(key, lane)) {
    lane.inTurns = true;
    turns_.push_back(key);
    ready_ += lane.queued.size();
  }
}

BlockingPool::Work BlockingPool::dequeue() {
  const std::uint64_t key = turns_.front();
  turns_.pop_front();
  auto found = lanes_.find(key);
  LaneState& lane = found->second;
  Work work = std::move(lane.queued.front());
  lane.queued.pop_front();
  --queued_;
  --ready_;
  if (key != 0) ++lane.running;
  if (lane.queued.empty()) {
    lane.inTurns = false;
    if (lane.running == 0) lanes_.erase(found);
  } else if (atLimit(key, lane)) {
    lane.inTurns = false;  // the rest waits until one of its running jobs ends
    ready_ -= lane.queued.size();
  } else {
    turns_.push_back(key);  // its next job waits for every other lane's turn
  }
  return work;
}

void BlockingPool::finished(std::uint64_t key) {
  if (key == 0) return;
  auto found = lanes_.find(key);
  LaneState& lane = found->second;
  --lane.running;
  if (lane.queued.empty()) {
    if (lane.running == 0) lanes_.erase(found);
  } else if (!lane.inTurns && !atLimit(key, lane)) {
    lane.inTurns = true;
    turns_.push_back(key);
    ready_ += lane.queued.size();
  }
}

bool BlockingPool::atLimit(std::uint64_t key, const LaneState& lane) const {
  return key != 0 && lane.running >= std::max(options_.maxPerLane, 1);
}

BlockingPool::IdleWorker* BlockingPool::chooseIdle() {
  if (idleStack_.empty()) return nullptr;  // every idle worker is already on its way to a job
  IdleWorker* worker = idleStack_.back();
  idleStack_.pop_back();
  worker->signalled = true;
  worker->ready.store(true, std::memory_order_release);
  return worker->spinning ? nullptr : worker;
}

void BlockingPool::forgetIdle(IdleWorker& worker) {
  auto it = std::find(idleStack_.begin(), idleStack_.end(), &worker);
  if (it != idleStack_.end()) idleStack_.erase(it);
  freeSlots_.push_back(&worker);
}

BlockingPool::Counts BlockingPool::counts() const {
  std::lock_guard guard(mutex_);
  return Counts{.threads = threads_, .idle = idle_, .queued = queued_};
}

BlockingPool::Counts BlockingPool::waitForCounts(
    const std::function<bool(const Counts&)>& until) const {
  std::unique_lock lock(mutex_);
  for (;;) {
    Counts now{.threads = threads_, .idle = idle_, .queued = queued_};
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
