#include "base/async/serial_executor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/async/blocking.h"
#include "base/async/blocking_pool.h"
#include "base/async/sleep.h"
#include "base/async/spawn.h"
#include "base/async/waiters.h"
#include "base/testing/eventually.h"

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
  SpawnHandle a = spawn(actor, "first", first);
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
    }, ended);
    waiter = spawn(actor, [](std::shared_ptr<std::atomic<int>> ended, Waiters<int>& w,
                             Clock& clock) -> Task<void> {
      WaitEnd end = co_await w.wait(1, clock.steadyNow() + 24h);
      if (end == WaitEnd::Cancelled) ++*ended;
    }, ended, std::ref(never), std::ref(clock));
  }
  EXPECT_EQ(ended->load(), 2);
  EXPECT_TRUE(sleeper.isFinished());
  EXPECT_TRUE(waiter.isFinished());
}

// An idle actor runs a lent job on the caller's thread, as its own job; an actor with
// anything running or queued refuses, and the job stays the caller's to post.
TEST(SerialExecutor, AnIdleActorLendsItselfAndABusyOneRefuses) {
  SystemClock clock;
  SerialExecutor actor("actor", clock);
  const std::thread::id here = std::this_thread::get_id();

  struct Ran {
    bool ran = false;
    bool onCaller = false;
    bool asActor = false;
  };
  const auto lend = [&](Ran& ran) {
    Job job = [&] { ran = {true, std::this_thread::get_id() == here, actor.isCurrent()}; };
    const bool lent = actor.runHereIfIdle(job);
    if (!lent) job();  // untouched: the caller still holds it
    return lent;
  };

  Ran idle;
  EXPECT_TRUE(lend(idle));
  EXPECT_TRUE(idle.ran && idle.onCaller && idle.asActor);
  EXPECT_EQ(Executor::current(), nullptr);  // the caller is itself again

  // A job running on the actor's thread.
  std::promise<void> started, release;
  std::shared_future<void> released = release.get_future().share();
  actor.post([&] {
    started.set_value();
    released.wait();
  });
  started.get_future().wait();
  Ran whileRunning;
  EXPECT_FALSE(lend(whileRunning));
  EXPECT_TRUE(whileRunning.ran && !whileRunning.asActor);
  release.set_value();
  blocking(actor, [] {});

  // From the actor's own job: never reentrant.
  EXPECT_FALSE(blocking(actor, [&] {
    Job inner = [] {};
    return actor.runHereIfIdle(inner);
  }));

  // What a lent job posts runs afterwards on the actor's thread, once it is woken.
  std::promise<std::thread::id> posted;
  Job poster = [&] { actor.post([&] { posted.set_value(std::this_thread::get_id()); }); };
  // (The actor's thread may still be finishing the batch that answered `blocking`.)
  ASSERT_TRUE(test_support::eventually([&] { return actor.runHereIfIdle(poster); }));
  EXPECT_NE(posted.get_future().get(), here);
}

TEST(SerialExecutor, ALentJobThatThrowsGivesTheActorBack) {
  SystemClock clock;
  SerialExecutor actor("actor", clock);
  Job throwing = [&] {
    actor.post([] {});
    throw std::runtime_error("lent job");
  };
  EXPECT_THROW(actor.runHereIfIdle(throwing), std::runtime_error);
  EXPECT_EQ(Executor::current(), nullptr);
  EXPECT_EQ(blocking(actor, [] { return 7; }), 7);
  Job again = [] {};
  EXPECT_TRUE(test_support::eventually([&] { return actor.runHereIfIdle(again); }));
}

// Threads that lend the actor while others post to it: no two jobs ever overlap, each
// thread's jobs keep their order, and timers still fire. Under ThreadSanitizer this is
// where a race between a lent job and the actor's thread shows.
TEST(SerialExecutor, LentAndPostedJobsNeverOverlapAndKeepEachThreadsOrder) {
  SystemClock clock;
  constexpr int kThreads = 6;
  constexpr int kJobs = 2000;
  std::vector<std::vector<int>> seen(kThreads);  // touched only by the actor's jobs
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  std::atomic<int> lentCount{0};
  std::atomic<int> timersSet{0};
  std::atomic<int> timersFired{0};
  {
    SerialExecutor actor("actor", clock);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        std::mt19937 random(t);
        for (int i = 0; i < kJobs; ++i) {
          Job job = [&, t, i] {
            if (running.fetch_add(1) != 0) overlapped = true;
            seen[t].push_back(i);
            running.fetch_sub(1);
          };
          if (random() % 16 == 0) {
            ++timersSet;
            actor.postAfter(std::chrono::microseconds(random() % 50), [&] { ++timersFired; });
          }
          // A lending thread's last job waits for its chance, so some jobs are surely lent.
          const bool lent = t % 2 == 0 && (i + 1 < kJobs ? actor.runHereIfIdle(job)
                                                          : test_support::eventually([&] {
                                                              return actor.runHereIfIdle(job);
                                                            }));
          if (lent) {
            ++lentCount;
            continue;
          }
          actor.post(std::move(job));
        }
      });
    }
    for (auto& thread : threads) thread.join();
    blocking(actor, [] {});
    EXPECT_TRUE(test_support::eventually([&] { return timersFired.load() == timersSet.load(); }));
  }
  EXPECT_FALSE(overlapped);
  EXPECT_GT(lentCount.load(), 0);
  for (int t = 0; t < kThreads; ++t) {
    SCOPED_TRACE(t);
    ASSERT_EQ(seen[t].size(), static_cast<size_t>(kJobs));
    for (int i = 0; i < kJobs; ++i) ASSERT_EQ(seen[t][i], i);
  }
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
        SpawnHandle h = spawn(*actors[random() % kActors], "worker", [&worker, seed = p * 1000 + i] { return worker(seed); });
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
