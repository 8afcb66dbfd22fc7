/*
 * Runs the caller's steps in a loop and spaces the dials with a growing delay. The loop calls the
 * steps without holding the owner's lock, because dial() and stopped() lock that non-recursive
 * mutex themselves. A stop reaches the loop through the flag, a running dial through its cancel
 * object, and a wait through the condition variable.
 */
#include "net/relay/relay_dialer.h"

#include <algorithm>
#include <utility>

namespace varnel::net {

RelayDialer::RelayDialer(std::mutex& ownerLock, std::condition_variable& ownerWake,
                         const base::Clock& clock, Steady::duration firstDelay)
    : mu_(ownerLock), wake_(ownerWake), clock_(clock), firstDelay_(firstDelay) {}

void RelayDialer::run(const Steps& steps) {
  Steady::duration delay = firstDelay_;
  for (;;) {
    if (stopped() || !steps.prepare()) return;
    const Round round = steps.attempt();
    if (stopped()) return;
    if (round.again) continue;
    // Reset before settle, so settle is given the delay that will really be waited.
    if (round.upFor >= kSteadyFor) delay = firstDelay_;
    if (!steps.settle(delay, round)) continue;
    if (!waitFor(delay)) return;
    // From 1 s the waits run 1, 2, 4, 8, 16, 32, 60; a false settle skips the doubling too.
    delay = std::min<Steady::duration>(delay * 2, kMaxBackoff);
  }
}

base::Result<std::shared_ptr<http::WebSocket>, http::WebSocketConnectFailure> RelayDialer::dial(
    const http::WebSocket::Endpoint& endpoint, const std::map<std::string, std::string>& headers,
    double timeout) {
  http::DialCancel cancel;
  {
    std::lock_guard guard(mu_);
    if (stopped_) {
      return http::WebSocketConnectFailure{http::WebSocketConnectFailure::Kind::Unreachable, 0,
                                           "연결을 그만뒀어요"};
    }
    // Set under the same lock as the check above, so a stop either is seen there or finds this
    // pointer to cancel.
    dialing_ = &cancel;
  }
  auto dialed = http::WebSocket::dial(endpoint, headers, timeout, &cancel);
  std::lock_guard guard(mu_);
  // Cleared under the lock before `cancel` leaves scope, so stopLocked() can't reach a dead
  // object.
  dialing_ = nullptr;
  return dialed;
}

void RelayDialer::stop() {
  {
    std::lock_guard guard(mu_);
    stopLocked();
  }
  wake_.notify_all();
}

void RelayDialer::stopLocked() {
  stopped_ = true;
  if (dialing_) dialing_->cancel();
}

bool RelayDialer::stopped() const {
  std::lock_guard guard(mu_);
  return stopped_;
}

bool RelayDialer::waitFor(Steady::duration delay) {
  const auto until = clock_.steadyNow() + delay;
  std::unique_lock lock(mu_);
  while (!stopped_ && clock_.steadyNow() < until) clock_.waitUntil(wake_, lock, until);
  return !stopped_;
}

}  // namespace varnel::net
