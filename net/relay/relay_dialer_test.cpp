/*
 * Drives RelayDialer's retry loop on a thread of its own, with a ManualClock standing in for real
 * time, so delays of up to a minute pass at once. The test thread waits until the loop is parked
 * on the clock, then advances it by hand. The loop thread feeds results through the prepare,
 * attempt and settle callbacks, and the two threads share the round index, the recorded delays and
 * the clock. The second test ends a wait by stopping the dialer instead of moving the clock.
 */
#include "net/relay/relay_dialer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/async/clock.h"
#include "base/testing/eventually.h"

namespace VARNEL_UNITY_ID {

using varnel::net::RelayDialer;
using std::chrono::seconds;

// The loop's delays over a script of rounds; each wait ends when the clock passes its
// delay, never before; prepare ends the loop after the last round.
TEST(RelayDialer, DoublesItsDelayUpToAMinuteAndStartsOverAfterASteadyConnection) {
  struct Round {
    RelayDialer::Round round;
    // What settle returns for this round; false makes the loop skip the wait.
    bool settles = true;
  };
  const std::vector<Round> script = {
      {{}}, {{}}, {{}}, {{}}, {{}}, {{}}, {{}}, {{}},  // 1 2 4 8 16 32 60 60
      {{.upFor = seconds(29)}},                       // short of steady: 60 again
      {{.upFor = seconds(30)}},                       // steady: back to 1
      {{.again = true}},                              // at once, no settle, no doubling
      {{}},                                           // 2
      {{}, false},                                    // 4, but settle says: at once
      {{}},                                           // 4
  };
  // Thirteen settles for fourteen rounds, because the `again` round goes straight to the next
  // attempt. The 4 appears twice near the end: the skipped wait does not double the delay.
  const std::vector<int> settled = {1, 2, 4, 8, 16, 32, 60, 60, 60, 1, 2, 4, 4};
  const std::vector<int> waited = {1, 2, 4, 8, 16, 32, 60, 60, 60, 1, 2, 4};

  varnel::base::ManualClock clock;
  std::mutex mu;
  std::condition_variable wake;
  RelayDialer dialer(mu, wake, clock, seconds(1));
  std::atomic<std::size_t> next = 0;
  std::vector<int> delays;
  std::mutex seen;
  std::thread loop;
  // The loop ends on every way out of the test.
  struct Ender {
    RelayDialer& dialer;
    std::thread& loop;
    // A failed ASSERT returns early, and destroying a joinable std::thread terminates the process.
    // Being declared after the dialer and the thread, this runs before either is destroyed.
    ~Ender() {
      dialer.stop();
      if (loop.joinable()) loop.join();
    }
  } ender{dialer, loop};
  loop = std::thread([&] {
    dialer.run({.prepare = [&] { return next < script.size(); },
                .attempt = [&] { return script[next++].round; },
                .settle =
                    [&](RelayDialer::Steady::duration delay, const RelayDialer::Round&) {
                      std::lock_guard guard(seen);
                      delays.push_back(
                          static_cast<int>(std::chrono::duration_cast<seconds>(delay).count()));
                      return script[next - 1].settles;
                    }});
  });
  // The settles made before each wait (the twelfth settle waits not).
  const std::vector<std::size_t> settledBefore = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 13};
  for (std::size_t wait = 0; wait < waited.size(); ++wait) {
    // Both conditions are needed: the settle count shows which round the loop is in, and
    // waitingCount shows that it has reached the clock, so the advance below meets a wait already
    // begun.
    ASSERT_TRUE(varnel::test_support::eventually([&] {
      std::lock_guard guard(seen);
      return delays.size() == settledBefore[wait] && clock.waitingCount() > 0;
    })) << wait;
    const std::size_t before = next;
    // One millisecond short of the delay, no new attempt may start; the last millisecond below
    // completes it.
    clock.advance(seconds(waited[wait]) - std::chrono::milliseconds(1));
    EXPECT_EQ(next, before) << wait;
    clock.advance(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(varnel::test_support::eventually([&] { return next == script.size(); }));
  std::lock_guard guard(seen);
  EXPECT_EQ(delays, settled);
}

TEST(RelayDialer, StopEndsAWaitAndRefusesToDial) {
  varnel::base::ManualClock clock;
  std::mutex mu;
  std::condition_variable wake;
  RelayDialer dialer(mu, wake, clock, seconds(1));
  std::thread loop([&] {
    dialer.run({.prepare = [] { return true; },
                .attempt = [] { return RelayDialer::Round{}; },
                .settle = [](auto, const auto&) { return true; }});
  });
  // The clock is not advanced in this test, so stop() is what lets the loop return and join()
  // finish.
  EXPECT_TRUE(varnel::test_support::eventually([&] { return clock.waitingCount() > 0; }));
  dialer.stop();
  loop.join();
  EXPECT_TRUE(dialer.stopped());
  EXPECT_FALSE(dialer.waitFor(seconds(5)));
  // The exact text below tells a refusal by the stopped dialer from an ordinary connection
  // failure.
  auto dialed = dialer.dial({.host = "127.0.0.1", .port = 1, .path = "/node"}, {}, 5);
  ASSERT_TRUE(dialed.isError());
  EXPECT_EQ(dialed.error().reason, "연결을 그만뒀어요");
}

}  // namespace VARNEL_UNITY_ID
