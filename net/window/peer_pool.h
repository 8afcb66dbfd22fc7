#pragma once
// PeerPool: the connections to other PCs' inbound listeners that are kept open between
// requests, so that a request costs no new TCP connection (and no new handshake across the
// mesh) while one is idle.
//
//   PeerPool pool(clock);
//   auto socket = pool.take("100.64.0.3:7780");     // null: dial a new one
//   ...                                             // the answer read whole, nothing past it
//   pool.give("100.64.0.3:7780", socket);           // kept for the next request
//
// A connection is given back only by a caller that read its previous answer whole and saw
// neither an error, an upgrade nor "Connection: close"; everything else is closed. At most
// `idlePerPeer` wait per address (more are closed at once); one idle for `idleTime` is closed
// at the pool's next use, and one that has become readable while idle (its peer closed it or
// sent bytes nobody asked for) is closed instead of taken.
//
// Thread safety: thread-safe; never blocks on the network.

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/async/clock.h"
#include "http/io/socket.h"

namespace varnel::net {

class PeerPool {
 public:
  struct Limits {
    std::size_t idlePerPeer = 4;
    base::Clock::Duration idleTime = std::chrono::seconds(90);
  };

  explicit PeerPool(const base::Clock& clock);
  PeerPool(const base::Clock& clock, Limits limits);
  // Closes every idle connection.
  ~PeerPool();
  PeerPool(const PeerPool&) = delete;
  PeerPool& operator=(const PeerPool&) = delete;

  // The most recently idle connection to `address` that is still usable; null when none.
  std::shared_ptr<http::Socket> take(const std::string& address);
  void give(const std::string& address, std::shared_ptr<http::Socket> socket);
  // How many connections to `address` wait now (past their time or not).
  std::size_t idle(const std::string& address);

 private:
  struct Idle {
    std::shared_ptr<http::Socket> socket;
    base::Clock::SteadyTime since;
  };
  // Moves the connections past their time to `closing`.
  void expire(std::vector<std::shared_ptr<http::Socket>>& closing);

  const base::Clock& clock_;
  const Limits limits_;
  std::mutex lock_;
  std::map<std::string, std::vector<Idle>> idle_;  // guarded by lock_; most recent last
};

}  // namespace varnel::net
