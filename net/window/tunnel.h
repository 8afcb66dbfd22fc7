#pragma once
// The tunnel port: other PCs ask it for CONNECT 127.0.0.1:<port> and get a byte pipe to that
// port on this PC's loopback. Callers are identified by the mesh's who-is; only 127.0.0.1
// targets are taken, and never the ports in `refusedPorts` (this PC's node and local
// window, which trust the loopback: a tunnel into them would reach the node unmarked, as if
// the caller sat at this PC).
//
//   TunnelServer server{.whois = whois, .log = log, .refusedPorts = {7780, windowPort}};
//   auto error = server.serve(listener);     // until the listener is closed
//
// Thread safety: `serve` blocks its caller; each connection runs on a thread of its own
// (`startExchange`); the server's fields are only read.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "http/io/socket.h"
#include "net/window/local_window.h"

namespace varnel::net {

// The tunnel port a peer is asked on when this PC's own is off.
inline constexpr int kDefaultTunnelPort = 7781;

struct TunnelVerdict {
  int port = 0;
  int status = 200;
  std::string message;
  bool operator==(const TunnelVerdict&) const = default;
};
// What a tunnel port answers to `method target`.
TunnelVerdict tunnelTarget(const std::string& method, const std::string& target);
// "<peer id>:<port>" of a CONNECT to the local window; the Korean reason otherwise.
base::Result<std::pair<std::string, std::uint16_t>, std::string> machineTarget(
    const std::string& target);
// The raw answer of a tunnel port: the 200 line alone, or a plain-text failure.
std::string tunnelStatusText(int status, const std::string& message);
// The connection was refused (nothing listens).
bool isRefused(const http::SocketError& error);

struct TunnelServer {
  WhoisFunction whois;
  DialFunction dial;  // empty: a plain TCP dialer
  LogFunction log;
  std::vector<std::uint16_t> refusedPorts;
  // This PC's node id and window key: a caller's window must prove its connection
  // (window_proof.h) before its CONNECT is read; without a key every caller is refused.
  std::string selfId;
  std::shared_ptr<const X25519PrivateKey> windowKey;

  // Accepts until accepting fails and returns that error.
  http::SocketError serve(const std::shared_ptr<http::Socket>& listener) const;
  // Serves one connection (blocks until its tunnel ends).
  void handle(const std::shared_ptr<http::Socket>& connection) const;
  // A connection to `port` on 127.0.0.1, falling back to ::1 when IPv4 refuses.
  base::Result<std::shared_ptr<http::Socket>, std::string> dialLoopback(std::uint16_t port) const;
};

}  // namespace varnel::net
