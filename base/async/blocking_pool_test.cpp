#include "base/async/blocking_pool.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/async/blocking.h"
#include "base/async/manual_executor.h"
#include "base/async/serial_executor.h"
#include "base/async/spawn.h"
#include "base/testing/eventually.h"
#include "base/uuid.h"

namespace varnel::base {
namespace VARNEL_UNITY_ID {

using namespace std::chrono_literals;
using Counts = BlockingPool::Counts;

// A gate that jobs block on until the test opens it.
class Gate {
 public:
  void wait() {
    std::unique_lock lock(mutex_);
    opened_.wait(lock, [&] { return open_; });
  }
  void open() {
    std::lock_guard guard(mutex_);
    open_ = true;
    opened_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = false;
};

// Opens the gate when the test ends on any path, so that the pool's jobs end and its
// destructor returns. Declared after the pool, it is destroyed before it.
struct OpenAtEnd {
  Gate& gate;
  ~OpenAtEnd() { gate.open(); }
};

// Waits, with a deadline, until the pool's counts satisfy `until`.
template <class Until>
bool countsReach(const BlockingPool& pool, Until until) {
  return test_support::eventually([&] { return until(pool.counts()); });
}

// Nothing queued and every thread idle: every job has run.
bool allDone(const Counts& c) { return c.queued == 0 && c.idle == c.threads; }

TEST(BlockingPool, ParallelJobsStartOneThreadEachAndAtMostEightStayIdleForThirtySeconds) {
  ManualClock clock;
  BlockingPool pool(clock);
  Gate gate;
  std::atomic<int> started{0};
  for (int i = 0; i < 10; ++i) {
    pool.run([&] {
      ++started;
      gate.wait();
    });
  }
  // Ten blocked jobs: ten threads, none queued behind another.
  pool.waitForCounts([](const Counts& c) { return c.threads == 10; });
  while (started.load() < 10) std::this_thread::yield();
  EXPECT_EQ(pool.counts(), (Counts{.threads = 10, .idle = 0, .queued = 0}));

  gate.open();
  // Eight stay idle, two end at once.
  Counts after = pool.waitForCounts([](const Counts& c) { return c.threads == 8 && c.idle == 8; });
  EXPECT_EQ(after, (Counts{.threads = 8, .idle = 8, .queued = 0}));

  clock.advance(30s - 1ms);
  EXPECT_EQ(pool.counts().threads, 8) << "idle workers ended early";
  clock.advance(1ms);
  EXPECT_EQ(pool.waitForCounts([](const Counts& c) { return c.threads == 0; }).idle, 0);
}

TEST(BlockingPool, QueuesAJobWhenMoreWorkersAreIdleThanJobsQueued) {
  ManualClock clock;
  BlockingPool pool(clock);
  Gate gate;
  for (int i = 0; i < 3; ++i) pool.run([&] { gate.wait(); });  // three busy: three threads
  gate.open();
  pool.waitForCounts([](const Counts& c) { return c.idle == 3; });
  std::atomic<bool> ran{false};
  pool.run([&] { ran = true; });  // three idle, none queued: no new thread
  pool.waitForCounts([&](const Counts& c) { return ran && c.idle == 3; });
  EXPECT_EQ(pool.counts().threads, 3);
}

TEST(BlockingPool, AWorkerThatGetsWorkBeforeItsDeadlineStays) {
  ManualClock clock;
  BlockingPool pool(clock);
  pool.run([] {});
  pool.waitForCounts([](const Counts& c) { return c.idle == 1; });
  clock.advance(20s);
  std::atomic<bool> ran{false};
  pool.run([&] { ran = true; });
  pool.waitForCounts([&](const Counts& c) { return ran && c.idle == 1; });
  clock.advance(20s);  // 40 s after the first job, 20 s after the second
  EXPECT_EQ(pool.counts().threads, 1);
  clock.advance(10s);
  pool.waitForCounts([](const Counts& c) { return c.threads == 0; });
}

TEST(BlockingPool, DestructionRunsQueuedJobsAndWaitsForWorkers) {
  ManualClock clock;
  std::atomic<int> ran{0};
  {
    BlockingPool pool(clock, {.idleTime = 30s, .maxIdle = 2});
    for (int i = 0; i < 20; ++i) pool.run([&] { ++ran; });
  }
  EXPECT_EQ(ran.load(), 20);
}

TEST(BlockingPool, AHandBackRunsAfterItsJobOnTheSameThreadEvenWhenTheWorkerThenEnds) {
  ManualClock clock;
  struct Case {
    const char* name;
    BlockingPool::Options options;
  };
  const Case cases[] = {
      {"spinning, kept idle", {}},
      {"no spin, kept idle", {.spinTime = std::chrono::nanoseconds(0)}},
      // No worker may stay idle: it hands back, then ends.
      {"none kept idle", {.maxIdle = 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mutex mutex;
    std::vector<std::pair<std::string, std::thread::id>> seen;
    auto note = [&](std::string what) {
      std::lock_guard guard(mutex);
      seen.emplace_back(std::move(what), std::this_thread::get_id());
    };
    {
      BlockingPool pool(clock, c.options);
      for (int i = 0; i < 3; ++i)
        pool.run([&, i] { note("job" + std::to_string(i)); },
                 [&, i] { note("back" + std::to_string(i)); });
    }  // destruction waits for every worker: every hand-back has run
    ASSERT_EQ(seen.size(), 6u);
    for (int i = 0; i < 3; ++i) {
      auto job = std::find_if(seen.begin(), seen.end(),
                              [&](const auto& s) { return s.first == "job" + std::to_string(i); });
      auto back = std::find_if(seen.begin(), seen.end(), [&](const auto& s) {
        return s.first == "back" + std::to_string(i);
      });
      ASSERT_NE(job, seen.end());
      ASSERT_NE(back, seen.end());
      EXPECT_LT(job, back);
      EXPECT_EQ(job->second, back->second);
    }
  }
}

// Past the thread cap jobs queue instead of starting threads, and the threads there are
// work the queue through.
TEST(BlockingPool, PastTheThreadCapJobsQueue) {
  ManualClock clock;
  Gate gate;
  BlockingPool pool(clock, {.maxThreads = 2});
  OpenAtEnd opener{gate};
  std::atomic<int> ran{0};
  for (int i = 0; i < 2; ++i) pool.run([&] { gate.wait(); });
  for (int i = 0; i < 20; ++i) pool.run([&] { ++ran; });
  EXPECT_EQ(pool.counts(), (Counts{.threads = 2, .idle = 0, .queued = 20}));

  gate.open();
  ASSERT_TRUE(countsReach(pool, allDone));
  EXPECT_EQ(ran.load(), 20);
  EXPECT_EQ(pool.counts().threads, 2);
}

// The queue takes lanes in turn: a burst of one lane (one client's history reads) that
// queued first leaves the next free worker to another lane's job; each lane keeps its own
// order, and work that names no lane is one lane of its own.
TEST(BlockingPool, QueuedLanesTakeTurns) {
  ManualClock clock;
  Gate gate;
  BlockingPool pool(clock, {.maxThreads = 1});
  OpenAtEnd opener{gate};
  std::vector<std::string> ran;  // by the one worker only
  const PoolLane burst = PoolLane::of(Uuid::random());
  const PoolLane other = PoolLane::of(Uuid::random());
  pool.run([&] { gate.wait(); }, Job(), burst);
  const struct {
    const char* name;
    PoolLane lane;
  } queued[] = {{"burst0", burst}, {"burst1", burst}, {"burst2", burst}, {"burst3", burst},
                {"other0", other}, {"other1", other}, {"shared0", {}},   {"burst4", burst}};
  for (const auto& job : queued)
    pool.run([&ran, name = job.name] { ran.push_back(name); }, Job(), job.lane);
  EXPECT_EQ(pool.counts(), (Counts{.threads = 1, .idle = 0, .queued = 8}));

  gate.open();
  ASSERT_TRUE(countsReach(pool, allDone));
  EXPECT_EQ(ran, (std::vector<std::string>{"burst0", "other0", "shared0", "burst1", "other1",
                                           "burst2", "burst3", "burst4"}));
}

// A named lane runs at most its limit of jobs at once, even with threads to spare: one
// party's long jobs leave the other threads to everyone else, and its waiting jobs start
// as its running ones end.
TEST(BlockingPool, ANamedLaneRunsAtMostItsLimitAtOnce) {
  ManualClock clock;
  Gate gate;
  BlockingPool pool(clock, {.maxThreads = 4, .maxPerLane = 2});
  OpenAtEnd opener{gate};
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  std::atomic<int> ran{0};
  const PoolLane busy = PoolLane::of(Uuid::random());
  for (int i = 0; i < 5; ++i) {
    pool.run(
        [&] {
          const int now = ++running;
          for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
          }
          gate.wait();
          --running;
          ++ran;
        },
        Job(), busy);
  }
  EXPECT_EQ(pool.counts(), (Counts{.threads = 2, .idle = 0, .queued = 3}));

  std::atomic<bool> otherRan{false};
  pool.run([&] { otherRan = true; }, Job(), PoolLane::of(Uuid::random()));
  EXPECT_TRUE(test_support::eventually([&] { return otherRan.load(); }));
  // Both of the lane's threads are inside their jobs before any may end (on a loaded
  // machine the second may not have begun when the first is let go).
  EXPECT_TRUE(test_support::eventually([&] { return running.load() == 2; }));

  gate.open();
  ASSERT_TRUE(countsReach(pool, allDone));
  EXPECT_EQ(ran.load(), 5);
  EXPECT_EQ(most.load(), 2);
}

// A worker handing a result back counts as idle, so a lane's job may be queued for it while
// it is still away: the lane's next job waits behind that one rather than start beside it on
// a new thread, where the lane would run out of its order and, once the worker is back, past
// its limit.
TEST(BlockingPool, ALanesJobQueuedForAWorkerStillHandingBackKeepsItsPlace) {
  ManualClock clock;
  Gate lanesJobs;
  Gate handBack;
  std::mutex lock;
  std::vector<std::string> started;  // under `lock`
  std::atomic<bool> handingBack{false};
  BlockingPool pool(clock, {.maxThreads = 8, .maxPerLane = 2, .spinTime = 0ns});
  OpenAtEnd openJobs{lanesJobs};
  OpenAtEnd openHandBack{handBack};
  const PoolLane lane = PoolLane::of(Uuid::random());
  auto job = [&](std::string name) {
    return [&, name] {
      {
        std::lock_guard guard(lock);
        started.push_back(name);
      }
      lanesJobs.wait();
    };
  };
  auto startedSoFar = [&] {
    std::lock_guard guard(lock);
    return started;
  };
  pool.run(job("first"), Job(), lane);
  // Begun before the others are queued: the lane's first two run side by side, so their
  // starts could come in either order.
  ASSERT_TRUE(test_support::eventually([&] { return startedSoFar().size() == 1; }));
  pool.run([] {}, [&] {
    handingBack = true;
    handBack.wait();
  });
  ASSERT_TRUE(test_support::eventually([&] { return handingBack.load(); }));
  pool.run(job("second"), Job(), lane);  // queued for the worker handing back
  pool.run(job("third"), Job(), lane);
  ASSERT_TRUE(test_support::eventually([&] { return startedSoFar().size() == 2; }));
  EXPECT_EQ(startedSoFar(), (std::vector<std::string>{"first", "second"}));

  handBack.open();
  lanesJobs.open();
  ASSERT_TRUE(countsReach(pool, allDone));
  EXPECT_EQ(startedSoFar(), (std::vector<std::string>{"first", "second", "third"}));
}

// A task's offThread calls one after another: the worker counts as idle before the result
// goes back, so the next call finds it waiting, never a busy pool that needs a new thread.
TEST(OffThread, CallsOneAfterAnotherFromAnActorUseOneWorker) {
  SystemClock clock;
  for (auto spin : {std::chrono::nanoseconds(0), std::chrono::nanoseconds(20'000)}) {
    SCOPED_TRACE(spin.count());
    BlockingPool pool(clock, {.spinTime = spin});
    SerialExecutor actor("actor", clock);
    int sum = blocking(actor, [&]() -> Task<int> {
      int total = 0;
      for (int i = 0; i < 200; ++i) {
        auto job = offThread(pool, [i] { return i; });
        total += co_await job;
      }
      co_return total;
    }());
    EXPECT_EQ(sum, 199 * 200 / 2);
    EXPECT_EQ(pool.counts().threads, 1);
  }
}

// The spins before sleeping are bounded: an idle worker and an idle actor end up asleep
// in the kernel, not running.
TEST(OffThread, AnIdleWorkerAndAnIdleActorSleep) {
  SystemClock clock;
  BlockingPool pool(clock);
  SerialExecutor actor("actor", clock);
  auto [workerThread, actorThread] = blocking(actor, [&]() -> Task<std::pair<pid_t, pid_t>> {
    pid_t worker = co_await offThread(pool, [] { return gettid(); });
    co_return std::make_pair(worker, gettid());
  }());
  auto state = [](pid_t tid) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    auto close = text.rfind(')');
    return close == std::string::npos || close + 2 >= text.size() ? '?' : text[close + 2];
  };
  for (pid_t tid : {workerThread, actorThread}) {
    SCOPED_TRACE(tid == workerThread ? "worker" : "actor");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    char now = state(tid);
    while (now != 'S' && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
      now = state(tid);
    }
    EXPECT_EQ(now, 'S');
  }
}

TEST(OffThread, ReturnsTheClosuresValueToTheTaskOnItsExecutor) {
  ManualClock clock;
  ManualExecutor executor(clock);
  BlockingPool pool(clock);
  std::string got;
  bool onExecutor = false;
  std::thread::id ranOn;
  // A capturing coroutine lambda must outlive its coroutine: keep it named.
  auto body = [&]() -> Task<void> {
    auto pair = co_await offThread(pool, [] {
      return std::make_pair(std::string("read"), std::this_thread::get_id());
    });
    got = pair.first;
    ranOn = pair.second;
    onExecutor = executor.isCurrent();
  };
  SpawnHandle handle = spawn(executor, "body", body);
  while (!handle.isFinished()) executor.runReady();
  EXPECT_EQ(got, "read");
  EXPECT_NE(ranOn, std::this_thread::get_id());
  EXPECT_TRUE(onExecutor);
}

}  // namespace
}  // namespace varnel::base
