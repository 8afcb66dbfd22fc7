#include "base/async/clock.h"

#include <algorithm>
#include <cassert>

namespace varnel::base {

Clock::SteadyTime SystemClock::steadyNow() const { return std::chrono::steady_clock::now(); }

Clock::WallTime SystemClock::wallNow() const { return std::chrono::system_clock::now(); }

void SystemClock::waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                            SteadyTime deadline) const {
  cv.wait_until(lock, deadline);
}

namespace {
// 2026-01-01T00:00:00Z in nanoseconds since 1970.
constexpr std::int64_t kManualWallStart = 1767225600LL * 1'000'000'000LL;
// Far enough from zero that "now minus a day" stays a valid point.
constexpr std::int64_t kManualSteadyStart = 1'000'000LL * 1'000'000'000LL;
}  // namespace

ManualClock::ManualClock() : steady_(kManualSteadyStart), wall_(kManualWallStart) {}

Clock::SteadyTime ManualClock::steadyNow() const {
  return SteadyTime(std::chrono::nanoseconds(steady_.load()));
}

Clock::WallTime ManualClock::wallNow() const {
  return WallTime(std::chrono::duration_cast<WallTime::duration>(
      std::chrono::nanoseconds(wall_.load())));
}

// Lost wake-ups are ruled out by the order of steps: the waiter registers itself (under
// mutex_) before it reads the time, and advance() moves the time (under mutex_) before it
// copies the list; the notification then takes the waiter's own mutex, which the waiter
// holds until it sleeps on its condition variable. An entry is removed only when no
// wakeAll() is walking the list, so the mutex and condition variable it points to are
// never used after their owner has gone.
void ManualClock::waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                            SteadyTime deadline) const {
  {
    std::lock_guard guard(mutex_);
    waiting_.push_back({lock.mutex(), &cv});
    ++begun_;
  }
  if (steadyNow() < deadline) cv.wait(lock);
  lock.unlock();
  {
    std::unique_lock guard(mutex_);
    quiet_.wait(guard, [&] { return waking_ == 0; });
    auto it = std::find_if(waiting_.begin(), waiting_.end(),
                           [&](const Waiting& w) { return w.cv == &cv && w.mutex == lock.mutex(); });
    if (it != waiting_.end()) waiting_.erase(it);
  }
  lock.lock();
}

void ManualClock::advance(Duration by) {
  assert(by.count() >= 0);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(by).count();
  {
    std::lock_guard guard(mutex_);
    steady_ += nanos;
    wall_ += nanos;
  }
  wakeAll();
}

void ManualClock::setWall(WallTime wall) {
  {
    std::lock_guard guard(mutex_);
    wall_ = std::chrono::duration_cast<std::chrono::nanoseconds>(wall.time_since_epoch()).count();
  }
  wakeAll();
}

std::size_t ManualClock::waitingCount() const {
  std::lock_guard guard(mutex_);
  return waiting_.size();
}

std::uint64_t ManualClock::waitsBegun() const {
  std::lock_guard guard(mutex_);
  return begun_;
}

void ManualClock::wakeAll() const {
  std::vector<Waiting> copy;
  {
    std::lock_guard guard(mutex_);
    copy = waiting_;
    ++waking_;
  }
  for (const Waiting& w : copy) {
    std::lock_guard guard(*w.mutex);
    w.cv->notify_all();
  }
  {
    std::lock_guard guard(mutex_);
    --waking_;
  }
  quiet_.notify_all();
}

}  // namespace varnel::base
