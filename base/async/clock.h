#pragma once
// Clock: where time comes from. Every timing rule reads a Clock that is handed in, so
// tests replace it with a ManualClock and move time by hand instead of sleeping.
//
// Two readings: `steadyNow()` for durations and deadlines (never jumps), `wallNow()` for
// dates shown or stored. `waitUntil` lets a thread that waits on a condition variable
// wake at a deadline of this clock, so threaded code (the blocking pool's idle workers,
// an actor's timers) follows a ManualClock too.
//
//   ManualClock clock;
//   auto deadline = clock.steadyNow() + 30s;
//   clock.advance(30s);           // threads waiting for `deadline` wake up now
//
// Threading contract: Thread-safe (SystemClock is stateless; ManualClock guards its
// readings and its list of waiting threads with its own mutex).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "base/date.h"

namespace varnel::base {

class Clock {
 public:
  using Duration = std::chrono::steady_clock::duration;
  using SteadyTime = std::chrono::steady_clock::time_point;
  using WallTime = std::chrono::system_clock::time_point;

  virtual ~Clock() = default;
  virtual SteadyTime steadyNow() const = 0;
  virtual WallTime wallNow() const = 0;
  // The wall reading as a Date (the fraction of a second kept).
  Date wallDate() const {
    return Date::fromSecondsSince1970(std::chrono::duration<double>(wallNow().time_since_epoch()).count());
  }

  // Blocks the calling thread until `cv` is notified, a spurious wake-up happens, or this
  // clock reaches `deadline`. `lock` holds the mutex that guards the caller's condition;
  // it is held again on return. Callers loop and re-check their condition and the clock.
  virtual void waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                         SteadyTime deadline) const = 0;
};

// The operating system's clocks (CLOCK_MONOTONIC and CLOCK_REALTIME).
class SystemClock final : public Clock {
 public:
  SteadyTime steadyNow() const override;
  WallTime wallNow() const override;
  void waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                 SteadyTime deadline) const override;
};

// A clock that moves only when told. Steady and wall time move together; the wall time
// can also be set (a clock change). Threads blocked in `waitUntil` are woken on every move.
class ManualClock final : public Clock {
 public:
  // Starts at a fixed, arbitrary steady time and at 2026-01-01T00:00:00Z.
  ManualClock();

  SteadyTime steadyNow() const override;
  WallTime wallNow() const override;
  void waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                 SteadyTime deadline) const override;

  // Moves both readings forward by `by` (which must not be negative).
  void advance(Duration by);
  // Sets the wall time alone (the steady time does not jump).
  void setWall(WallTime wall);
  // How many threads are blocked in waitUntil now: lets a test move the clock only once a
  // thread has started waiting for a deadline.
  std::size_t waitingCount() const;
  // How many waits have begun since the clock was made: a test that moves the clock once
  // per wait (not again while a woken thread has yet to run) compares it with the count
  // it last moved at.
  std::uint64_t waitsBegun() const;

 private:
  struct Waiting {
    std::mutex* mutex;
    std::condition_variable* cv;
  };
  void wakeAll() const;

  mutable std::mutex mutex_;
  mutable std::condition_variable quiet_;  // signalled when no wakeAll() is in progress
  mutable std::vector<Waiting> waiting_;
  mutable int waking_ = 0;
  mutable std::uint64_t begun_ = 0;
  std::atomic<std::int64_t> steady_;  // nanoseconds since the steady epoch
  std::atomic<std::int64_t> wall_;    // nanoseconds since 1970
};

}  // namespace varnel::base
