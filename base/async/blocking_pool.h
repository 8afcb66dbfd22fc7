#pragma once
// BlockingPool: operating-system threads for blocking work (files, processes, the network),
// so that no actor ever blocks. The pool grows on demand up to `maxThreads` (32): a job
// that finds fewer idle workers than jobs ready to start starts a new thread (which takes
// the job whose turn it is), so long blocking calls seldom wait behind each other; past the
// cap jobs queue. The queue is fair
// between lanes (`PoolLane`): a free worker takes the next lane's oldest job in turn, so a
// burst of one lane (one client's hundred history reads) waits behind itself, while a job
// of any other lane waits for at most one job of each busy lane. A named lane also runs at
// most `maxPerLane` (8) jobs at once, its others waiting even beside idle threads, so that
// one party's long jobs (a copy waiting for its person's yes) never hold every thread.
// Within a lane jobs run first in, first out; work that names no lane shares lane 0, which
// has no limit of its own. It shrinks when idle: a
// worker waits `idleTime` (30 s) for more work and then ends, and at most `maxIdle` (8)
// wait at once.
// A worker that runs out of work first spins for a few microseconds (`spinTime`, see
// spin_wait.h): a task's next offThread usually comes that soon, and a spinning worker
// takes it without being woken.
//
// offThread: the way from a task to the pool. The task is suspended, the closure runs on a
// pool thread, and the task resumes on its own executor with the closure's result.
//
//   SystemClock clock;
//   BlockingPool pool(clock);
//   std::string text = co_await offThread(pool, [path] { return readWholeFile(path); });
//   auto window = co_await offThread(PoolLane::of(client), [path] { return readWindow(path); });
//
// Closures return their failures as values (Result); an exception escaping a job ends the
// process. offThread is not interrupted by cancellation: the closure runs to its end.
//
// Threading contract: Thread-safe. The destructor runs the jobs still queued, then waits
// until every worker has ended; it must not run on a pool thread.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <coroutine>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/async/clock.h"
#include "base/async/job.h"
#include "base/async/spin_wait.h"
#include "base/async/task.h"
#include "base/uuid.h"

namespace varnel::base {

// Whose work a pool job is, for the pool's fair queue. Work started by an outside party
// (a client's message) takes that party's lane, so that its bursts queue behind
// themselves; the node's own work keeps the shared lane.
struct PoolLane {
  std::uint64_t key = 0;
  static PoolLane of(const Uuid& party) { return PoolLane{std::hash<Uuid>{}(party) | 1u}; }
  bool operator==(const PoolLane&) const = default;
};

class BlockingPool {
 public:
  struct Options {
    Clock::Duration idleTime = std::chrono::seconds(30);
    int maxIdle = 8;
    // Threads at most, busy and idle together; jobs past them wait in the fair queue.
    // Enough that blocking calls of the node's own (a slow network call, a child's stop)
    // leave room beside a client's burst.
    int maxThreads = 32;
    // Jobs of one named lane running at once; the shared lane has no such limit.
    int maxPerLane = 8;
    // How long a worker that ran out of work spins before it sleeps; zero never spins.
    std::chrono::nanoseconds spinTime = std::chrono::microseconds(20);
  };
  struct Counts {
    int threads = 0;
    int idle = 0;
    std::size_t queued = 0;
    bool operator==(const Counts&) const = default;
  };

  // `clock` times the idle workers and must outlive the pool.
  explicit BlockingPool(Clock& clock);
  BlockingPool(Clock& clock, Options options);
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Hands `job` to a worker; returns at once (it may start a thread). `handBack`, when
  // given, runs on the same thread after `job`, once the worker counts as idle again: it
  // hands a result back (a post), so it must be short and must not block. A job run next
  // by the same worker may start only after `handBack` has returned. `lane` places the job
  // in the fair queue when no thread can take it at once.
  void run(Job job, Job handBack = Job(), PoolLane lane = {});

  Counts counts() const;
  // Blocks the calling thread until `until(counts())` holds; re-checked on every change.
  Counts waitForCounts(const std::function<bool(const Counts&)>& until) const;

 private:
  // An idle worker waiting for a job. Jobs wake the most recently idle worker first: its
  // thread (and its CPU) is the warmest, which roughly halves the hand-off time. The pool
  // owns these for its whole life (reused from wait to wait), so that a job's poster may
  // notify after releasing the lock: the worker it woke, finding the job already there,
  // may be gone from its wait by then, but the condition variable is still alive.
  struct IdleWorker {
    std::condition_variable wake;
    bool signalled = false;
    bool spinning = false;           // not in its wait: a job needs no notify
    std::atomic<bool> ready{false};  // signalled, for the spin (which holds no lock)
  };
  struct Work {
    Job job;
    Job handBack;
    PoolLane lane;
  };
  // A lane with jobs queued or running. It takes turns (is in `turns_`) exactly when it has
  // jobs queued and is below its limit of running jobs.
  struct LaneState {
    std::deque<Work> queued;
    int running = 0;
    bool inTurns = false;
  };
  // The fair queue (under the lock): `enqueue` adds to the work's lane; `dequeue` takes the
  // oldest job of the lane whose turn it is (ready_ > 0) and counts it as running;
  // `finished` counts one that has run.
  void enqueue(Work work);
  Work dequeue();
  void finished(std::uint64_t lane);
  bool atLimit(std::uint64_t key, const LaneState& lane) const;
  void workerLoop(Work first);
  // Counts the worker's last job (of `lane`) as ended, runs `handBack` (if any) and waits
  // for the next work; nothing when the worker ends.
  std::optional<Work> nextWork(Job handBack, std::uint64_t lane);
  // Picks the idle worker to wake (under the lock); notify it after unlocking, unless it
  // is spinning (then null: it sees the job by itself).
  IdleWorker* chooseIdle();
  void forgetIdle(IdleWorker& worker);

  Clock& clock_;
  const Options options_;
  detail::SpinWait spin_;
  mutable std::mutex mutex_;
  std::vector<IdleWorker*> idleStack_;       // not yet signalled, most recent last
  std::vector<std::unique_ptr<IdleWorker>> idleSlots_;  // every IdleWorker made so far
  std::vector<IdleWorker*> freeSlots_;                  // those no worker waits on
  mutable std::condition_variable changed_;  // the counts changed (for waitForCounts)
  std::map<std::uint64_t, LaneState> lanes_;  // lanes with jobs queued or running only
  std::deque<std::uint64_t> turns_;           // lanes that may start a job, the next first
  std::size_t queued_ = 0;                    // in every lane
  std::size_t ready_ = 0;                     // in the lanes of `turns_`
  int idle_ = 0;
  int threads_ = 0;
  bool stopping_ = false;
};

namespace detail {

template <class R>
struct OffThreadResult {
  std::optional<R> value;
  template <class F>
  void compute(F& fn) {
    value.emplace(fn());
  }
  R take() { return std::move(*value); }
};
template <>
struct OffThreadResult<void> {
  template <class F>
  void compute(F& fn) {
    fn();
  }
  void take() {}
};

BlockingPool& poolOf(BlockingPool* given, const PromiseBase& promise);

template <class F>
class OffThreadAwaiter {
 public:
  using Value = std::invoke_result_t<F&>;
  OffThreadAwaiter(BlockingPool* pool, F fn, PoolLane lane = {})
      : pool_(pool), fn_(std::move(fn)), lane_(lane) {}
  bool await_ready() const noexcept { return false; }
  template <RuntimePromise P>
  void await_suspend(std::coroutine_handle<P> self) {
    BlockingPool& pool = poolOf(pool_, self.promise());
    Executor* home = self.promise().executor;
    std::coroutine_handle<> task = self;
    // `this` lives in the suspended task's frame until the task resumes.
    // The result goes back once the worker is idle again, so that the task's next
    // offThread finds it waiting.
    pool.run([this] { result_.compute(fn_); },
             [home, task] { home->post([task] { task.resume(); }); }, lane_);
  }
  Value await_resume() { return result_.take(); }

 private:
  BlockingPool* pool_;
  F fn_;
  PoolLane lane_;
  OffThreadResult<Value> result_;
};

}  // namespace detail

// Runs `fn` on `pool` and resumes the task on its executor with fn's result.
template <class F>
detail::OffThreadAwaiter<std::decay_t<F>> offThread(BlockingPool& pool, F&& fn) {
  return detail::OffThreadAwaiter<std::decay_t<F>>(&pool, std::forward<F>(fn));
}

// The same on the pool of the task's executor (Executor::useBlockingPool); aborts when
// that executor has none.
template <class F>
detail::OffThreadAwaiter<std::decay_t<F>> offThread(F&& fn) {
  return detail::OffThreadAwaiter<std::decay_t<F>>(nullptr, std::forward<F>(fn));
}

// The same in `lane` of the fair queue (see BlockingPool).
template <class F>
detail::OffThreadAwaiter<std::decay_t<F>> offThread(PoolLane lane, F&& fn) {
  return detail::OffThreadAwaiter<std::decay_t<F>>(nullptr, std::forward<F>(fn), lane);
}
template <class F>
detail::OffThreadAwaiter<std::decay_t<F>> offThread(BlockingPool& pool, PoolLane lane, F&& fn) {
  return detail::OffThreadAwaiter<std::decay_t<F>>(&pool, std::forward<F>(fn), lane);
}

}  // namespace varnel::base
