/*
 * Builds the two watch functions that ConnectionWatch runs on its thread; both keep the WebSocket
 * alive but hold the clock by reference, so the clock must outlive the watch.
 */
#include "net/relay/connection_watch.h"

#include "http/websocket/websocket.h"

namespace varnel::net {
namespace {

std::chrono::steady_clock::duration watchSeconds(double seconds) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(seconds));
}

}  // namespace

ConnectionWatch::Watch closeAfter(const base::Clock& clock, double seconds, std::shared_ptr<http::WebSocket> ws) {
  return [&clock, seconds, ws](ConnectionWatch& self, std::unique_lock<std::mutex>& lock) {
    // The deadline counts from the moment the watch starts running, not from this call.
    const auto until = clock.steadyNow() + watchSeconds(seconds);
    while (!self.stopped() && clock.steadyNow() < until) self.waitUntil(clock, lock, until);
    if (!self.stopped()) ws->close();
  };
}

ConnectionWatch::Watch pingEvery(const base::Clock& clock, double seconds, std::shared_ptr<http::WebSocket> ws) {
  return [&clock, seconds, ws](ConnectionWatch& self, std::unique_lock<std::mutex>& lock) {
    auto until = clock.steadyNow() + watchSeconds(seconds);
    while (!self.stopped()) {
      if (clock.steadyNow() < until) {
        self.waitUntil(clock, lock, until);
        continue;
      }
      // The ping may block for the whole interval, and the destructor needs this lock to set the
      // stop flag. It still joins only after the ping returns.
      lock.unlock();
      const bool answered = ws->ping(seconds);
      lock.lock();
      if (!answered) {
        ws->close();
        return;
      }
      until = clock.steadyNow() + watchSeconds(seconds);
    }
  };
}

}  // namespace varnel::net
