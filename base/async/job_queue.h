#pragma once
// JobQueue (internal to executors): ready jobs in FIFO order and timers ordered by due
// time, then by the order they were set.
//
// Threading contract: none of its own; the owning executor guards it with its mutex.

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <utility>

#include "base/async/executor.h"

namespace varnel::base::detail {

class JobQueue {
 public:
  void push(Job job) { ready_.push_back(std::move(job)); }

  TimerId addTimer(Clock::SteadyTime due, Job job) {
    TimerId id{due, nextSequence_++};
    timers_.emplace(std::make_pair(id.due, id.sequence), std::move(job));
    return id;
  }

  // Removes a pending timer; the job is handed back so it is destroyed outside the lock.
  std::optional<Job> removeTimer(TimerId id) {
    auto it = timers_.find(std::make_pair(id.due, id.sequence));
    if (it == timers_.end()) return std::nullopt;
    Job job = std::move(it->second);
    timers_.erase(it);
    return job;
  }

  // Moves every timer due at `now` or earlier to the ready jobs. Returns how many moved.
  std::size_t releaseDue(Clock::SteadyTime now) {
    std::size_t moved = 0;
    while (!timers_.empty() && timers_.begin()->first.first <= now) {
      ready_.push_back(std::move(timers_.begin()->second));
      timers_.erase(timers_.begin());
      ++moved;
    }
    return moved;
  }

  std::optional<Clock::SteadyTime> nextDue() const {
    if (timers_.empty()) return std::nullopt;
    return timers_.begin()->first.first;
  }

  bool hasReady() const { return !ready_.empty(); }
  // Swaps the ready jobs into `batch` (which the caller has emptied): a loop that keeps its
  // batch reuses its buffers, where a fresh deque allocates on every turn.
  void swapReady(std::deque<Job>& batch) { ready_.swap(batch); }
  std::optional<Job> popReady() {
    if (ready_.empty()) return std::nullopt;
    Job job = std::move(ready_.front());
    ready_.pop_front();
    return job;
  }
  std::size_t readyCount() const { return ready_.size(); }
  std::size_t timerCount() const { return timers_.size(); }

 private:
  std::deque<Job> ready_;
  std::map<std::pair<Clock::SteadyTime, std::uint64_t>, Job> timers_;
  std::uint64_t nextSequence_ = 1;
};

}  // namespace varnel::base::detail
