#pragma once
// RelayServer: the browser relay (`varnel-net relay serve`). Node agents connect to
// GET /node with their node certificate and prove they hold its key; browsers and share
// clients connect to GET /client with a browser certificate or share pass. The relay keeps
// one connection per node, tells each client which nodes it may reach ("nodes" lists),
// joins client channels to node channels, rewrites channel ids in both directions, and
// closes connections when their certificates expire. It sees only frame headers, the
// hellos and ciphertext. GET /health answers {"ok":true}.
//
//   RelayServer relay({.serviceKey = key, .port = 8443});
//   auto port = relay.start();            // serves on the HTTP server's reactor
//
// Limits: 256 channels per connection (either side), 64 passes per client connection,
// WebSocket messages of at most 1 MiB, 10 s for a node's proof and for a client's first
// certificate. Every connection's queue is bounded: frames forwarded to a connection whose
// queue holds 8 MiB wait at their source (which stops reading) until it drains to 4 MiB; a
// connection whose writing makes no progress for 60 s is dropped; a source holding more
// than kHeldLimit bytes of waiting frames is dropped.
//
// Thread safety: construct, start, stop and destroy on one thread (not the reactor's);
// everything else runs on the server's reactor thread. `stats` is thread-safe.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/async/clock.h"
#include "http/io/socket.h"
#include "net/relay/primitives.h"

namespace varnel::http {
class HTTPServer;
}

namespace varnel::net {

class RelayServer {
 public:
  static constexpr std::size_t kOutboxHigh = 8388608;
  static constexpr std::size_t kOutboxLow = 4194304;
  static constexpr std::size_t kHeldLimit = 33554432;
  static constexpr std::size_t kMaxPasses = 64;

  struct Options {
    Key32 serviceKey{};
    std::string host = "127.0.0.1";
    std::uint16_t port = 0;
    double proofTimeout = 10;
    double pingInterval = 30;
    double writeTimeout = 60;
    // Steady time for timers, wall time for certificate expiry; the system clock when null.
    const base::Clock* clock = nullptr;
    // One line per event; standard error when empty.
    std::function<void(std::string_view line)> log{};
  };

  struct Stats {
    std::size_t nodes = 0;    // registered node connections
    std::size_t clients = 0;  // registered client connections
    std::size_t routes = 0;   // open channels
    // Bytes the relay holds for all connections: queued to be written, and frames waiting
    // at their source for room at their destination.
    std::size_t queuedBytes = 0;
  };

  explicit RelayServer(Options options);
  ~RelayServer();
  RelayServer(const RelayServer&) = delete;
  RelayServer& operator=(const RelayServer&) = delete;

  // Binds and serves; the bound port, or the socket error.
  http::SocketResult<std::uint16_t> start();
  // Stops accepting; connections end with the server.
  void stop();
  // Stops accepting and closes every connection with 1001 "going away" (what is queued
  // and not yet begun is dropped), then waits until the peers have closed, at most
  // `grace` seconds. From the owner's thread.
  void closeAll(double grace);
  // With a manual clock: runs the timers now due.
  void checkDeadlines();
  Stats stats() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::unique_ptr<http::HTTPServer> server_;
};

}  // namespace varnel::net
