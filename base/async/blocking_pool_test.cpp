#include "base/async/blocking_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/async/manual_executor.h"
#include "base/async/spawn.h"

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
  SpawnHandle handle = spawn(executor, body());
  while (!handle.isFinished()) executor.runReady();
  EXPECT_EQ(got, "read");
  EXPECT_NE(ranOn, std::this_thread::get_id());
  EXPECT_TRUE(onExecutor);
}

}  // namespace
}  // namespace varnel::base
