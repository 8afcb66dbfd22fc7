/*
 * Drives Waiters on a ManualExecutor and advances time by hand, so wake-up times can be compared
 * exactly. Most tests build a Fixture, start a task that waits on key 1 and stores how the wait
 * ended, then act on it by time, notify or cancel. After a notify or cancel the executor must run
 * again before the result shows, because a fired slot only posts the resumption.
 */
#include "base/async/waiters.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/async/manual_executor.h"
#include "base/async/spawn.h"

namespace varnel::base {
namespace VARNEL_UNITY_ID {

using namespace std::chrono_literals;

struct Fixture {
  // Member order matters: the executor and start need the clock first, and waiters is destroyed
  // before the executor, so a wait still pending can post its Closed wake-up to a live executor.
  ManualClock clock;
  ManualExecutor executor{clock};
  Waiters<int> waiters;
  Clock::SteadyTime start = clock.steadyNow();
  std::optional<WaitEnd> end;
  Clock::Duration wokeAfter{};

  // Starts one wait for key 1 and runs it up to its suspension.
  SpawnHandle startWait(Clock::SteadyTime deadline, WaitOptions options = {}) {
    // The lambda captures nothing; the coroutine's inputs are parameters, so they live in its
    // frame and do not depend on the lambda object.
    SpawnHandle h = spawn(executor, [](Fixture& f, Clock::SteadyTime deadline,
                                       WaitOptions options) -> Task<void> {
      f.end = co_await f.waiters.wait(1, deadline, options);
      f.wokeAfter = f.clock.steadyNow() - f.start;
    }, std::ref(*this), deadline, options);
    executor.runReady();
    return h;
  }
};

TEST(Waiters, WakeUpTimes) {
  struct Case {
    std::string name;
    Clock::Duration deadlineFromNow;
    std::optional<Clock::Duration> check;
    Clock::Duration expectedWake;
  };
  // In the fraction case 2000.9 ms is cut to 2000 ms, and the added 10 ms gives 2010 ms.
  const std::vector<Case> cases = {
      {"deadline already past: about 10 ms", -5s, std::nullopt, 10ms},
      {"deadline in 2 s: 2 s and 10 ms", 2s, std::nullopt, 2010ms},
      {"fraction of a millisecond dropped", 2s + 900us, std::nullopt, 2010ms},
      {"deadline two days away: one day and 10 ms", 48h, std::nullopt, 24h + 10ms},
      {"re-check of 1 s with a deadline 60 s away", 60s, 1s, 1s},
      {"re-check longer than the deadline", 1s, 60s, 1010ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.startWait(f.start + c.deadlineFromNow, {.check = c.check});
    // Stopping 1 ns short and then adding that 1 ns pins the wake-up to the exact instant.
    f.executor.advance(c.expectedWake - 1ns);
    EXPECT_FALSE(f.end.has_value()) << "woke early";
    f.executor.advance(1ns);
    EXPECT_EQ(f.end, WaitEnd::TimedOut);
    EXPECT_EQ(f.wokeAfter, c.expectedWake);
    EXPECT_EQ(f.waiters.pendingCount(), 0u);
  }
}

TEST(Waiters, NotifyWakesOnlyItsKeyAndRemovesTheTimer) {
  Fixture f;
  std::optional<WaitEnd> other;
  f.startWait(f.start + 1h);
  spawn(f.executor, [](Fixture& f, std::optional<WaitEnd>& other) -> Task<void> {
    other = co_await f.waiters.wait(2, f.start + 1h);
  }, std::ref(f), std::ref(other));
  f.executor.runReady();
  EXPECT_EQ(f.executor.timerCount(), 2u);
  f.waiters.notify(1);
  f.executor.runReady();
  EXPECT_EQ(f.end, WaitEnd::Notified);
  EXPECT_EQ(f.wokeAfter, 0s);
  EXPECT_FALSE(other.has_value());
  // Firing the slot for key 1 cancelled its timer; the one left belongs to key 2.
  EXPECT_EQ(f.executor.timerCount(), 1u);
  EXPECT_EQ(f.waiters.notifiedCount(), 1);
}

TEST(Waiters, NotifyWithoutWaitersStillCounts) {
  Waiters<std::string> waiters;
  waiters.notify("a");
  waiters.notify("b");
  EXPECT_EQ(waiters.notifiedCount(), 2);
}

TEST(Waiters, AStaleSinceTokenReturnsAtOnceAndACurrentOneWaits) {
  Fixture f;
  const std::int64_t since = f.waiters.notifiedCount();
  // The counter is shared by all keys, so even a notify for 99 makes the token stale for a wait on
  // key 1.
  f.waiters.notify(99);  // a change between the caller's check and its wait
  f.startWait(f.start + 1h, {.since = since});
  EXPECT_EQ(f.end, WaitEnd::Notified);
  // The wait returned before it registered an entry or posted a timer.
  EXPECT_EQ(f.executor.timerCount(), 0u);

  Fixture g;
  g.startWait(g.start + 1h, {.since = g.waiters.notifiedCount()});
  EXPECT_FALSE(g.end.has_value());
  EXPECT_EQ(g.waiters.pendingCount(), 1u);
}

TEST(Waiters, CancellingTheTaskEndsTheWaitAtOnce) {
  Fixture f;
  SpawnHandle h = f.startWait(f.start + 1h);
  h.cancel();
  // The cancelled wait's entry is erased in await_resume, so the task has to run before
  // pendingCount drops to 0.
  f.executor.runReady();
  EXPECT_EQ(f.end, WaitEnd::Cancelled);
  EXPECT_EQ(f.waiters.pendingCount(), 0u);
  EXPECT_EQ(f.executor.timerCount(), 0u);
}

TEST(Waiters, DestroyingTheWaitersEndsPendingWaitsAndLateTimersDoNothing) {
  ManualClock clock;
  ManualExecutor executor(clock);
  std::optional<WaitEnd> end;
  auto waiters = std::make_unique<Waiters<int>>();
  spawn(executor, [](Waiters<int>& w, Clock& clock, std::optional<WaitEnd>& end) -> Task<void> {
    end = co_await w.wait(1, clock.steadyNow() + 1s);
  }, std::ref(*waiters), std::ref(clock), std::ref(end));
  executor.runReady();
  // The awaiter holds its own reference to the shared state, so it can still lock and erase there
  // once the Waiters is gone.
  waiters.reset();
  executor.advance(2s);
  EXPECT_EQ(end, WaitEnd::Closed);
}

}  // namespace
}  // namespace varnel::base
