/*
 * Checks sleepFor on a manual clock that the tests advance by hand, and once on a real executor
 * with the system clock. The manual tests call runReady() before advance(), so that the spawned
 * root has reached its first sleep and armed its timer before time moves. Roots report through
 * references to the test's locals, which are read once the executor has run them.
 */
#include "base/async/sleep.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/async/manual_executor.h"
#include "base/async/serial_executor.h"
#include "base/async/spawn.h"
#include "base/async/waiters.h"

namespace varnel::base {
namespace VARNEL_UNITY_ID {

using namespace std::chrono_literals;

// The executor is built on `clock`, so `clock` must stay declared before it.
struct Fixture {
  ManualClock clock;
  ManualExecutor executor{clock};
  Clock::SteadyTime start = clock.steadyNow();
  Clock::Duration elapsed() const { return clock.steadyNow() - start; }
};

TEST(SleepFor, AChainOfSleepsAndWaitsFiresExactlyAtEachDeadlineNeverEarly) {
  Fixture f;
  Waiters<int> waiters;
  std::vector<std::pair<std::string, Clock::Duration>> log;
  spawn(f.executor, [](Fixture& f, Waiters<int>& waiters,
                       std::vector<std::pair<std::string, Clock::Duration>>& log) -> Task<void> {
    co_await sleepFor(5s);
    log.push_back({"sleep 5s", f.elapsed()});
    co_await sleepFor(250ms);
    log.push_back({"sleep 250ms", f.elapsed()});
    // A wait times out at its deadline plus the 10 ms margin.
    WaitEnd end = co_await waiters.wait(1, f.clock.steadyNow() + 2s);
    log.push_back({end == WaitEnd::TimedOut ? "wait timed out" : "wait?", f.elapsed()});
    // A zero sleep still goes through a timer, because await_ready() is always false. It is due at
    // the current time, so it wakes within the same advance and logs 7260 ms again.
    co_await sleepFor(0s);
    log.push_back({"sleep 0", f.elapsed()});
  }, std::ref(f), std::ref(waiters), std::ref(log));
  f.executor.runReady();
  EXPECT_TRUE(log.empty());
  f.executor.advance(5s - 1ns);
  EXPECT_TRUE(log.empty()) << "fired early";
  f.executor.advance(1ns);
  ASSERT_EQ(log.size(), 1u);
  f.executor.advance(249ms);
  EXPECT_EQ(log.size(), 1u);
  f.executor.advance(1ms);
  ASSERT_EQ(log.size(), 2u);
  // The wait began at 5250 ms, so its deadline is 7250 ms and its margin ends at 7260 ms. This
  // step stops at 7259 ms, and the next 1 ms ends the wait.
  f.executor.advance(2s + 9ms);
  EXPECT_EQ(log.size(), 2u);
  f.executor.advance(1ms);
  const std::vector<std::pair<std::string, Clock::Duration>> expected = {
      {"sleep 5s", 5s},
      {"sleep 250ms", 5250ms},
      {"wait timed out", 7260ms},
      {"sleep 0", 7260ms},
  };
  EXPECT_EQ(log, expected);
}

TEST(SleepFor, AdvancingPastSeveralDeadlinesRunsThemInOrderAtTheirOwnTimes) {
  Fixture f;
  std::vector<std::pair<int, Clock::Duration>> woke;
  // Spawned out of order, so that the expected 1, 2, 3 can come only from the deadlines.
  for (int seconds : {3, 1, 2}) {
    spawn(f.executor, [](Fixture& f, int seconds,
                         std::vector<std::pair<int, Clock::Duration>>& woke) -> Task<void> {
      co_await sleepFor(std::chrono::seconds(seconds));
      woke.push_back({seconds, f.elapsed()});
    }, std::ref(f), seconds, std::ref(woke));
  }
  f.executor.runReady();
  // One jump covers all three deadlines, yet each task must read its own wake-up time from the
  // clock, not 10 s.
  f.executor.advance(10s);
  const std::vector<std::pair<int, Clock::Duration>> expected = {{1, 1s}, {2, 2s}, {3, 3s}};
  EXPECT_EQ(woke, expected);
}

TEST(SleepFor, ACancelledSleepWakesAtOnceAndLeavesNoTimer) {
  Fixture f;
  std::vector<SleepEnd> ends;
  SpawnHandle handle = spawn(f.executor, [](std::vector<SleepEnd>& ends) -> Task<void> {
    ends.push_back(co_await sleepFor(1h));
    ends.push_back(co_await sleepFor(1h));  // already cancelled: does not suspend
  }, std::ref(ends));
  f.executor.runReady();
  EXPECT_EQ(f.executor.timerCount(), 1u);
  // The cancel callback removes the timer and posts the resume, which waits for runReady(). The
  // second sleep then finds the task cancelled in start() and arms no timer, hence the count of 0
  // below.
  handle.cancel();
  f.executor.runReady();  // no time passes
  EXPECT_EQ(ends, (std::vector<SleepEnd>{SleepEnd::Cancelled, SleepEnd::Cancelled}));
  EXPECT_EQ(f.executor.timerCount(), 0u);
  EXPECT_TRUE(handle.isFinished());
  EXPECT_EQ(f.elapsed(), 0s);
}

TEST(SleepFor, ACancelledTasksWeaklyHeldOwnerMayBeDestroyedFirst) {
  // The owner is gone before the cancelled task resumes; the task must notice through its
  // weak pointer and touch nothing (AddressSanitizer catches a use after free).
  struct Owner {
    int ticks = 0;
  };
  Fixture f;
  auto owner = std::make_shared<Owner>();
  bool sawOwnerGone = false;
  SpawnHandle handle = spawn(f.executor, [](std::weak_ptr<Owner> weak, bool& sawGone) -> Task<void> {
    for (;;) {
      if (co_await sleepFor(1s) == SleepEnd::Cancelled) {
        sawGone = weak.expired();
        co_return;
      }
      // `self` is released at the end of each pass, so the task holds no share of the owner while
      // it sleeps.
      auto self = weak.lock();
      if (!self) co_return;
      ++self->ticks;
    }
  }, std::weak_ptr<Owner>(owner), std::ref(sawOwnerGone));
  f.executor.runReady();
  f.executor.advance(3s);
  EXPECT_EQ(owner->ticks, 3);
  handle.cancel();
  // The order matters: cancel() has only queued the resume, so the owner dies while the task is
  // still suspended, and runReady() then resumes it with an expired pointer.
  owner.reset();
  f.executor.runReady();
  EXPECT_TRUE(sawOwnerGone);
  EXPECT_TRUE(handle.isFinished());
}

TEST(SleepFor, CancelFromAnotherThreadWakesARealSleep) {
  SystemClock clock;
  SerialExecutor actor("sleeper", clock);
  std::atomic<bool> cancelled{false};
  SpawnHandle handle = spawn(actor, [](std::atomic<bool>& cancelled) -> Task<void> {
    cancelled = co_await sleepFor(24h) == SleepEnd::Cancelled;
  }, std::ref(cancelled));
  // The root may not have started yet or may already be asleep. The check at the top of start()
  // covers the first case and the cancel callback the second, so both end as Cancelled.
  handle.cancel();
  while (!handle.isFinished()) std::this_thread::yield();
  EXPECT_TRUE(cancelled);
}

}  // namespace
}  // namespace varnel::base
