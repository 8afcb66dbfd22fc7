#pragma once
// RelayDialer: the dial, stop and retry loop of a WebSocket to the relay, which the relay
// agent (GET /node) and the share client (GET /client) share. One connection at a time;
// after a lost or refused one the next dial waits the first delay, then twice as long each
// time, at most 60 s, back to the first delay after a connection that stayed up 30 s.
// stop() ends the loop, cancels a dial under way and ends every wait at once.
//
//   RelayDialer dialer(mu_, wake_, *clock_, std::chrono::seconds(1));
//   dialer.run({.prepare = [&] { return true; },
//               .attempt = [&] { return serveOneConnection(); },   // dials with dialer.dial
//               .settle = [&](auto delay, const auto& round) { log(delay); return true; }});
//
// The dialer's flag and the dial under way are guarded by its owner's lock, and stop() wakes
// the owner's condition variable: the owner's own waits (for a pass to hold, for the next
// renewal) end on stop too, and its connection is closed under the same lock.
//
// Thread safety: run() on one thread; stop(), stopped() and waitFor() from any thread, without
// the owner's lock; the ...Locked calls with it held.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/async/clock.h"
#include "base/result.h"
#include "http/websocket/websocket.h"

namespace varnel::net {

class RelayDialer {
 public:
  using Steady = std::chrono::steady_clock;
  static constexpr auto kMaxBackoff = std::chrono::seconds(60);
  static constexpr auto kSteadyFor = std::chrono::seconds(30);

  // How one connection ended.
  struct Round {
    // How long it was up; zero when it never opened.
    Steady::duration upFor{};
    // Dial again at once, without a wait and without lengthening the delay.
    bool again = false;
  };

  struct Steps {
    // Before each dial; false ends the loop.
    std::function<bool()> prepare;
    // Dials (with dial()) and serves one connection until it ends.
    std::function<Round()> attempt;
    // After a round that was not `again`, with the delay before the next dial; false dials
    // again at once.
    std::function<bool(Steady::duration delay, const Round& round)> settle;
  };

  RelayDialer(std::mutex& ownerLock, std::condition_variable& ownerWake, const base::Clock& clock,
              Steady::duration firstDelay);
  RelayDialer(const RelayDialer&) = delete;
  RelayDialer& operator=(const RelayDialer&) = delete;

  // The loop; returns after stop() or when `prepare` says so.
  void run(const Steps& steps);

  // The relay's WebSocket, dialled so that stop() ends the dial at once. After stop() it
  // fails as cancelled without dialling.
  base::Result<std::shared_ptr<http::WebSocket>, http::WebSocketConnectFailure> dial(
      const http::WebSocket::Endpoint& endpoint, const std::map<std::string, std::string>& headers,
      double timeout);

  // Ends the loop, the dial under way and every wait; the owner closes its connection under
  // the same lock. Idempotent.
  void stop();
  void stopLocked();
  bool stopped() const;
  bool stoppedLocked() const { return stopped_; }
  // Waits until the clock passes `delay` or stop(); false when stopped.
  bool waitFor(Steady::duration delay);

 private:
  std::mutex& mu_;
  std::condition_variable& wake_;
  const base::Clock& clock_;
  const Steady::duration firstDelay_;
  bool stopped_ = false;                 // guarded by mu_
  http::DialCancel* dialing_ = nullptr;  // guarded by mu_: the dial under way
};

}  // namespace varnel::net
