#include "base/async/serial_executor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "base/async/blocking.h"
#include "base/async/blocking_pool.h"
#include "base/async/sleep.h"
#include "base/async/spawn.h"
#include "base/async/waiters.h"

namespace varnel::base {
namespace VARNEL_UNITY_ID {

using namespace std::chrono_literals;

TEST(SerialExecutor, RunsJobsOneAtATimeInFifoOrderPerPoster) {
  SystemClock clock;
  constexpr int kPosters = 8;
  constexpr int kJobs = 2000;
  std::vector<std::vector<int>> seen(kPosters);  // touched only on the executor's thread
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  {
    SerialExecutor actor("actor", clock);
    std::vector<std::thread> posters;
    for (int p = 0; p < kPosters; ++p) {
      posters.emplace_back([&, p] {
        for (int i = 0; i < kJobs; ++i) {
          actor.post([&, p, i] {
            if (running.fetch_add(1) != 0) overlapped = true;
            seen[p].push_back(i);
            running.fetch_sub(1);
          });
        }
      });
    }
    for (auto& t : posters) t.join();
    blocking(actor, [] {});  // everything posted before this has run
  }
  EXPECT_FALSE(overlapped);
  for (int p = 0; p < kPosters; ++p) {
    SCOPED_TRACE(p);
    ASSERT_EQ(seen[p].size(), static_cast<size_t>(kJobs));
    for (int i = 0; i < kJobs; ++i) ASSERT_EQ(seen[p][i], i);
  }
}

TEST(SerialExecutor, ASuspendedTaskLetsAnotherTaskOfTheActorRun) {
  SystemClock clock;
  SerialExecutor actor("actor", clock);
  Waiters<int> gate;
  std::vector<std::string> order;  // only touched on the actor
  std::atomic<bool> firstWaiting{false};
  auto first = [&]() -> Task<void> {
    order.push_back("first: before");
    firstWaiting = true;
    co_await gate.wait(1, clock.steadyNow() + 1h);
    order.push_back("first: after");
  };
  auto second = [&]() -> Task<void> {
    order.push_back("second");
    gate.notify(1);
    co_return;
  };
  SpawnHandle a = spawn(actor, first());
  blocking(actor, [] {});
  ASSERT_TRUE(firstWaiting);
  blocking(actor, second());
  while (!a.isFinished()) blocking(actor, [] {});
  EXPECT_EQ(order, (std::vector<std::string>{"first: before", "second", "first: after"}));
}

TEST(SerialExecutor, TasksResumeOnTheirOwnExecutorAfterEveryKindOfWait) {
  SystemClock clock;
  BlockingPool pool(clock);
  SerialExecutor home("home", clock);
  SerialExecutor other("other", clock);
  home.useBlockingPool(pool);
  Waiters<int> waiters;
  struct Step {
    std::string what;
    bool onHome;
  };
  std::vector<Step> steps = blocking(home, [&]() -> Task<std::vector<Step>> {
    std::vector<Step> s;
    std::thread::id poolThread = co_await offThread(pool, [] { return std::this_thread::get_id(); });
    s.push_back({"offThread(pool)", home.isCurrent() && poolThread != std::this_thread::get_id()});
    co_await offThread([] {});
    s.push_back({"offThread(default pool)", home.isCurrent()});
    co_await sleepFor(1ms);
    s.push_back({"sleep", home.isCurrent()});
    bool ranOnOther = co_await [](SerialExecutor& there) -> Task<bool> {
      co_await there;
      co_return there.isCurrent();
    }(other);
    s.push_back({"another actor", home.isCurrent() && ranOnOther});
    // A notify from a foreign thread: the waiter still resumes at home.
    std::thread notifier([&] {
      while (waiters.pendingCount() == 0) std::this_thread::yield();
      waiters.notify(7);
    });
    WaitEnd end = co_await waiters.wait(7, clock.steadyNow() + 1h);
    notifier.join();
    s.push_back({"notify from a thread", home.isCurrent() && end == WaitEnd::Notified});
    co_return s;
  }());
  ASSERT_EQ(steps.size(), 5u);
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    EXPECT_TRUE(step.onHome);
  }
}

TEST(SerialExecutor, DestructionCancelsItsRootsAndLetsThemEnd) {
  SystemClock clock;
  auto ended = std::make_shared<std::atomic<int>>(0);
  SpawnHandle sleeper, waiter;
  Waiters<int> never;
  {
    SerialExecutor actor("actor", clock);
    sleeper = spawn(actor, [](std::shared_ptr<std::atomic<int>> ended) -> Task<void> {
      SleepEnd end = co_await sleepFor(24h);
      if (end == SleepEnd::Cancelled) ++*ended;
    }(ended));
    waiter = spawn(actor, [](std::shared_ptr<std::atomic<int>> ended, Waiters<int>& w,
                             Clock& clock) -> Task<void> {
      WaitEnd end = co_await w.wait(1, clock.steadyNow() + 24h);
      if (end == WaitEnd::Cancelled) ++*ended;
    }(ended, never, clock));
  }
  EXPECT_EQ(ended->load(), 2);
  EXPECT_TRUE(sleeper.isFinished());
  EXPECT_TRUE(waiter.isFinished());
}

// Many posters, many actors, hops between them, sleeps and keyed waits, and cancels at
// random moments: run under ThreadSanitizer, this is where a race in the runtime shows.
TEST(SerialExecutor, StressManyActorsHopsSleepsWaitsAndRandomCancels) {
  SystemClock clock;
  BlockingPool pool(clock);
  constexpr int kActors = 4;
  std::vector<std::unique_ptr<SerialExecutor>> actors;
  for (int i = 0; i < kActors; ++i)
    actors.push_back(std::make_unique<SerialExecutor>("stress" + std::to_string(i), clock));
  Waiters<int> waiters;
  std::atomic<int> finished{0};
  std::atomic<long> counter{0};
  auto worker = [&](int seed) -> Task<void> {
    std::mt19937 random(seed);
    for (int round = 0; round < 20; ++round) {
      if (co_await isCancelled()) break;
      SerialExecutor& next = *actors[random() % kActors];
      co_await next;
      switch (random() % 4) {
        case 0:
          co_await sleepFor(std::chrono::microseconds(random() % 200));
          break;
        case 1:
          counter += co_await offThread(pool, [] { return 1; });
          break;
        case 2:
          co_await waiters.wait(static_cast<int>(random() % 3), clock.steadyNow() + 1ms);
          break;
        default:
          waiters.notify(static_cast<int>(random() % 3));
      }
    }
    ++finished;
  };
  std::vector<SpawnHandle> handles;
  std::vector<std::thread> posters;
  std::mutex handlesMutex;
  for (int p = 0; p < 4; ++p) {
    posters.emplace_back([&, p] {
      std::mt19937 random(p);
      for (int i = 0; i < 50; ++i) {
        SpawnHandle h = spawn(*actors[random() % kActors], worker(p * 1000 + i));
        std::lock_guard guard(handlesMutex);
        handles.push_back(h);
        if (random() % 3 == 0) handles[random() % handles.size()].cancel();
      }
    });
  }
  for (auto& t : posters) t.join();
  for (auto& h : handles)
    while (!h.isFinished()) std::this_thread::yield();
  EXPECT_EQ(finished.load(), 200);
  actors.clear();
}

}  // namespace
}  // namespace varnel::base
