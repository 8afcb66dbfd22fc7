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

// Past the thread cap jobs queue, and the queue takes lanes in turn: a burst of one lane
// (one client's history reads) leaves the next free worker to another lane's job.
TEST(BlockingPool, PastTheThreadCapJobsQueueAndLanesTakeTurns) {
  ManualClock clock;
  BlockingPool pool(clock, {.maxThreads = 2});
  Gate gate;
  std::mutex mutex;
  std::vector<std::string> ran;
  auto note = [&](std::string what) {
    std::lock_guard guard(mutex);
    ran.push_back(std::move(what));
  };
  const PoolLane burst = PoolLane::of(Uuid::random());
  const PoolLane other = PoolLane::of(Uuid::random());
  for (int i = 0; i < 2; ++i) pool.run([&] { gate.wait(); }, Job(), burst);
  pool.waitForCounts([](const Counts& c) { return c.threads == 2; });
  for (int i = 0; i < 20; ++i)
    pool.run([&, i] { note("burst" + std::to_string(i)); }, Job(), burst);
  pool.run([&] { note("other"); }, Job(), other);
  pool.run([&] { note("shared"); });
  EXPECT_EQ(pool.counts(), (Counts{.threads = 2, .idle = 0, .queued = 22}));

  gate.open();
  pool.waitForCounts([](const Counts& c) { return c.queued == 0 && c.idle == 2; });
  std::lock_guard guard(mutex);
  ASSERT_EQ(ran.size(), 22u);
  // The queue hands out burst0, other, shared, burst1, ...; two workers may note two
  // neighbours the other way round. The burst keeps its own order.
  const auto place = [&](const std::string& what) {
    return std::find(ran.begin(), ran.end(), what) - ran.begin();
  };
  EXPECT_LT(place("other"), 3);
  EXPECT_LT(place("shared"), 4);
  for (int i = 1; i < 20; ++i)
    EXPECT_LT(place("burst" + std::to_string(i - 1)), place("burst" + std::to_string(i)));
  EXPECT_EQ(pool.counts().threads, 2);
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
      for (int i = 0; i < 200; ++i) total += co_await offThread(pool, [i] { return i; });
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
