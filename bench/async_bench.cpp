// async_bench: the runtime's hot paths beside a plain std::thread + condition-variable
// hand-off measured in the same run (the yardstick for the ratios).
//
//   CvHandoffRoundTrip         main thread hands a job to a worker thread (mutex + cv) and
//                              waits for its answer: the baseline round trip, two hand-offs
//                              (there and back) as offThread's is
//   (both round trips also count, per trip, the process's CPU time and its context switches:
//   on a loaded machine these hold still while the wall time follows the scheduler)
//   CvQueuePost                a batch of jobs posted to a plain worker thread's cv queue
//   SerialExecutorPost         the same batch posted to a SerialExecutor
//   SerialExecutorHop          a task on a SerialExecutor suspending and resuming there
//                              (`co_await executor`): post-and-resume, per resume
//   OffThreadRoundTrip         a task on a SerialExecutor awaiting offThread (pool thread
//                              and back), per round trip
//   PendingSleeps/100000       100,000 tasks sleeping on a ManualExecutor: set and fire,
//                              per sleep
//   SerialExecutorHopWithPendingSleeps/100000: post-and-resume while 100,000 sleeps wait

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <time.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "base/async/blocking.h"
#include "base/async/blocking_pool.h"
#include "base/async/manual_executor.h"
#include "base/async/serial_executor.h"
#include "base/async/sleep.h"
#include "base/async/spawn.h"

namespace {

using namespace varnel::base;
using namespace std::chrono_literals;

// The yardstick: one thread with a queue guarded by a mutex and a condition variable.
class CvWorker {
 public:
  CvWorker() : thread_([this] { run(); }) {}
  ~CvWorker() {
    {
      std::lock_guard guard(mutex_);
      stop_ = true;
    }
    wake_.notify_one();
    thread_.join();
  }
  void post(std::function<void()> job) {
    {
      std::lock_guard guard(mutex_);
      jobs_.push_back(std::move(job));
    }
    wake_.notify_one();
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return stop_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      lock.lock();
    }
  }
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  bool stop_ = false;
  std::thread thread_;
};

// Waits for one answer from another thread.
class Answer {
 public:
  void give() {
    std::lock_guard guard(mutex_);
    done_ = true;
    cv_.notify_one();
  }
  void wait() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return done_; });
    done_ = false;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
};

// The process's CPU time and context switches between construction and `report`.
class ProcessCost {
 public:
  ProcessCost() : cpu_(cpuSeconds()), switches_(contextSwitches()) {}
  void report(benchmark::State& state, double trips) const {
    state.counters["cpu_us_per_trip"] = (cpuSeconds() - cpu_) * 1e6 / trips;
    state.counters["switches_per_trip"] = static_cast<double>(contextSwitches() - switches_) / trips;
  }

 private:
  static double cpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
  }
  static long contextSwitches() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_nvcsw + usage.ru_nivcsw;
  }
  double cpu_;
  long switches_;
};

void CvHandoffRoundTrip(benchmark::State& state) {
  CvWorker worker;
  Answer answer;
  ProcessCost cost;
  for (auto _ : state) {
    worker.post([&] { answer.give(); });
    answer.wait();
  }
  cost.report(state, static_cast<double>(state.iterations()));
}
BENCHMARK(CvHandoffRoundTrip)->UseRealTime();

constexpr int kBatch = 10000;

void CvQueuePost(benchmark::State& state) {
  CvWorker worker;
  Answer answer;
  for (auto _ : state) {
    int count = 0;
    for (int i = 0; i < kBatch; ++i)
      worker.post([&] {
        if (++count == kBatch) answer.give();
      });
    answer.wait();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(CvQueuePost)->UseRealTime();

void SerialExecutorPost(benchmark::State& state) {
  SystemClock clock;
  SerialExecutor executor("bench", clock);
  Answer answer;
  for (auto _ : state) {
    int count = 0;
    for (int i = 0; i < kBatch; ++i)
      executor.post([&] {
        if (++count == kBatch) answer.give();
      });
    answer.wait();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(SerialExecutorPost)->UseRealTime();

Task<void> hops(Executor& executor, int count) {
  for (int i = 0; i < count; ++i) co_await executor;
}

void SerialExecutorHop(benchmark::State& state) {
  SystemClock clock;
  SerialExecutor executor("bench", clock);
  for (auto _ : state) blocking(executor, hops(executor, kBatch));
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(SerialExecutorHop)->UseRealTime();

Task<void> roundTrips(BlockingPool& pool, int count) {
  for (int i = 0; i < count; ++i) benchmark::DoNotOptimize(co_await offThread(pool, [] { return 1; }));
}

void OffThreadRoundTrip(benchmark::State& state) {
  SystemClock clock;
  BlockingPool pool(clock);
  SerialExecutor executor("bench", clock);
  constexpr int kTrips = 1000;
  blocking(executor, roundTrips(pool, 1));  // the pool's first thread starts outside the count
  ProcessCost cost;
  for (auto _ : state) blocking(executor, roundTrips(pool, kTrips));
  cost.report(state, static_cast<double>(state.iterations() * kTrips));
  state.SetItemsProcessed(state.iterations() * kTrips);
  state.counters["threads"] = pool.counts().threads;
}
BENCHMARK(OffThreadRoundTrip)->UseRealTime();

Task<void> sleeper(Clock::Duration length) { co_await sleepFor(length); }

void PendingSleeps(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  for (auto _ : state) {
    ManualClock clock;
    ManualExecutor executor(clock);
    for (int i = 0; i < count; ++i)
      spawn(executor, sleeper, std::chrono::milliseconds(1 + (i * 7919) % 10000));
    executor.runReady();  // every task now sleeps: `count` pending timers
    executor.advance(10s);
    if (executor.spawnedCount() != 0) state.SkipWithError("sleeps left over");
  }
  state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(PendingSleeps)->Arg(100000)->Unit(benchmark::kMillisecond);

void SerialExecutorHopWithPendingSleeps(benchmark::State& state) {
  SystemClock clock;
  SerialExecutor executor("bench", clock);
  std::vector<SpawnHandle> sleepers;
  for (int i = 0; i < state.range(0); ++i) sleepers.push_back(spawn(executor, sleeper, Clock::Duration(1h)));
  blocking(executor, [] {});
  for (auto _ : state) blocking(executor, hops(executor, kBatch));
  state.SetItemsProcessed(state.iterations() * kBatch);
  for (auto& s : sleepers) s.cancel();
}
BENCHMARK(SerialExecutorHopWithPendingSleeps)->Arg(100000)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
