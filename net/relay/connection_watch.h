#pragma once
// ConnectionWatch: a thread that watches a relay connection on a clock until it is told to
// stop, for the deadlines and keep-alive pings of the node's agent and the share client.
//
//   ConnectionWatch deadline(closeAfter(clock, 10, ws));   // closes ws unless gone first
//   std::optional<ConnectionWatch> keepAlive;
//   keepAlive.emplace(pingEvery(clock, 30, ws));
//
// Thread safety: the watch runs on its own thread; the destructor stops and joins it.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "base/async/clock.h"

namespace varnel::http {
class WebSocket;
}

namespace varnel::net {

// A thread that watches a connection on the clock until it is told to stop: `watch` runs with
// the lock held, waits through `stopped`, and returns when its work is over or the watcher
// goes (the destructor stops and joins it).
class ConnectionWatch {
 public:
  using Watch = std::function<void(ConnectionWatch&, std::unique_lock<std::mutex>&)>;
  explicit ConnectionWatch(Watch watch)
      : thread_([this, watch = std::move(watch)] {
          std::unique_lock lock(mu_);
          watch(*this, lock);
        }) {}
  ~ConnectionWatch() {
    {
      std::lock_guard guard(mu_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  // True once the watcher goes; read with the lock held.
  bool stopped() const { return done_; }
  void waitUntil(const base::Clock& clock, std::unique_lock<std::mutex>& lock, std::chrono::steady_clock::time_point until) {
    clock.waitUntil(cv_, lock, until);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

// Closes the WebSocket when the deadline passes before the watch goes.
ConnectionWatch::Watch closeAfter(const base::Clock& clock, double seconds,
                                  std::shared_ptr<http::WebSocket> ws);
// Pings the peer every interval while the connection lasts; a ping without its pong within
// the interval closes the WebSocket at once, which ends the read loop.
ConnectionWatch::Watch pingEvery(const base::Clock& clock, double seconds,
                                 std::shared_ptr<http::WebSocket> ws);

}  // namespace varnel::net
