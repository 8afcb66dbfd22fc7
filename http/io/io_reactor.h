#pragma once
// IoReactor: one thread running an epoll loop: descriptors watched with callbacks, jobs
// posted from any thread, and timers on an injected clock.
//
//   auto reactor = IoReactor::create();                    // starts its thread
//   reactor.value()->post([&] {                            // runs on the reactor thread
//     token = reactor->watch(fd, EPOLLIN | EPOLLET, [](std::uint32_t events) { ... });
//   });
//
// Callbacks, posted jobs and timers all run on the reactor thread, one at a time; they must
// never block (no blocking I/O, no lock held across I/O). A watch removed while events of the
// same turn are still queued for it is not called again; its callback is destroyed after
// the turn, so a callback may unwatch itself.
//
// Time: `now()` reads the injected clock (base::Clock; the system clock when none is given).
// Tests with a ManualClock move it and call `wake()`: the next turn runs every timer due.
//
// Thread safety: post, wake, isReactorThread, now and stop are thread-safe; watch, modify,
// unwatch, forgetClosing, addTimer and cancelTimer are affine to the reactor thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/async/clock.h"
#include "http/io/socket.h"

namespace varnel::http {

class IoReactor {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Job = std::function<void()>;
  using IoCallback = std::function<void(std::uint32_t events)>;

  // Creates the epoll set and starts the thread. The clock, when given, must outlive the
  // reactor.
  static SocketResult<std::unique_ptr<IoReactor>> create(const base::Clock* clock = nullptr);
  // Stops the thread (see stop) and closes the epoll set; watched descriptors are not closed.
  ~IoReactor();
  IoReactor(const IoReactor&) = delete;
  IoReactor& operator=(const IoReactor&) = delete;

  // Queues a job for the reactor thread; false (job dropped) once stopping.
  bool post(Job job);
  // Makes the loop read the clock again and run the timers now due.
  void wake();
  // Runs the jobs already queued, then ends the thread and joins it. Jobs posted later are
  // dropped. Idempotent. Must not be called on the reactor thread.
  void stop();
  bool isReactorThread() const;
  TimePoint now() const { return clock_->steadyNow(); }

  // Reactor thread only. Adds `fd` with the epoll events; 0 when epoll_ctl fails.
  std::uint64_t watch(int fd, std::uint32_t events, IoCallback callback);
  bool modify(std::uint64_t token, std::uint32_t events);
  // Removes the descriptor from the set (it is not closed).
  void unwatch(std::uint64_t token);
  // Drops the watch without telling epoll, for a descriptor the caller closes right after:
  // the close takes it out of the set (a copy held by a child between fork and exec keeps
  // the registration alive a moment, but its events name a token no longer known, and are
  // skipped). Saves a system call on every connection that ends.
  void forgetClosing(std::uint64_t token);
  std::uint64_t addTimer(TimePoint due, Job job);
  void cancelTimer(std::uint64_t id);

 private:
  IoReactor(int epollFd, int wakeFd, const base::Clock* clock);
  void run();
  int waitMilliseconds();

  struct Watch {
    int fd;
    IoCallback callback;
  };

  const int epollFd_;
  const int wakeFd_;
  base::SystemClock systemClock_;
  const base::Clock* clock_;
  std::thread thread_;
  std::atomic<std::thread::id> threadId_{};

  std::mutex postLock_;
  std::vector<Job> posted_;  // guarded by postLock_
  bool stopping_ = false;    // guarded by postLock_

  // Reactor thread only.
  std::unordered_map<std::uint64_t, Watch> watches_;
  std::vector<IoCallback> graveyard_;  // callbacks unwatched during this turn
  std::uint64_t nextToken_ = 1;
  std::map<std::pair<TimePoint, std::uint64_t>, Job> timers_;
  std::unordered_map<std::uint64_t, TimePoint> timerDue_;
  std::uint64_t nextTimer_ = 1;
};

}  // namespace varnel::http
