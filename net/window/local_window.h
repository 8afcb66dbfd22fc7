#pragma once
// LocalWindow: the loopback HTTP window through which this PC's node reaches the device
// network, and the inbound listener through which other PCs reach this PC's node.
//
//   LocalWindow window{.secret = secret, .peerPort = 7780, .tunnelPort = 7781,
//                      .status = ..., .dial = ..., .log = ...};
//   HTTPServer server({.host = "127.0.0.1", .port = 0}, window.handler());
//
// Every request must carry the per-run secret in X-Varnel-Mesh (compared in constant
// time); otherwise 403 "권한이 없어요". Routes: GET /status, POST /logout, GET and PUT /shares
// (with a share client: its key and shared nodes, a new pass set), any method on
// /peer/<id>/... (a byte-level reverse proxy to the peer's inbound listener, WebSocket
// upgrades included) and CONNECT <id>:<port> (a tunnel to the peer's loopback port through
// its tunnel server). A request that leaves the PC carries no x-varnel- header; the inbound
// listener strips every x-varnel- header a caller sent and marks the request anew with the
// caller's identity and this PC's own secret before passing it to the node.
//
// Proxies and tunnels run on a thread each (`startExchange`): the request head is rewritten (and
// put on an idle kept-open connection to the peer from the reactor, before that thread is
// woken, when the request is small), the answer passes one chunk at a time to its framed end (`passAnswer`), and after an upgrade or
// CONNECT everything flows through `splice`, so nothing is buffered beyond a chunk and a
// stalled reader is cut after 30 s. Requests to a peer go over connections kept open to its
// inbound listener (`PeerPool`: 4 idle per peer, 90 s), which serves a caller's next request
// on the same connection (its thread waits up to 120 s for it; past 64 such waits answers
// close their connections) and passes it to its node on a connection kept from an earlier
// request (one the node left open, or one dialled ahead after the last answer).
//
// Thread safety: the window's fields are set before serving and only read afterwards; the
// handlers run on the server's reactor and never block it.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/async/clock.h"
#include "base/json/wire_json.h"
#include "base/result.h"
#include "http/server/http_server.h"
#include "http/io/socket.h"
#include "net/relay/share_client.h"
#include "net/relay/primitives.h"
#include "net/window/identity.h"

namespace varnel::net {

// One other PC of the device network, as GET /status lists it.
struct WindowPeer {
  std::string id;
  std::string hostname;
  std::vector<std::string> ips;
  bool online = false;
  std::string os;
  bool direct = false;
  std::string relay;
  std::string hardware;
  // The public half of the peer's window key (never listed by /status).
  std::string windowKey;
  // With the control link down, no way to the peer answered (never listed by /status: the
  // peer stays as the control server last listed it, and "control" says the link is down).
  bool noPath = false;
  bool operator==(const WindowPeer&) const = default;
  // The first IPv4 address of `ips`, or empty.
  std::string ipv4() const;
};

// The answer of GET /status.
struct WindowStatus {
  std::string id;
  std::string hostname;
  std::string user;
  std::vector<std::string> ips;
  std::vector<WindowPeer> peers;  // sorted by hostname, then id
  std::optional<base::WireJSON> control;
};
base::WireJSON statusJSON(const WindowStatus& status);
// The shared nodes as /shares lists them: {node, owner, online, exp} each.
base::WireJSON sharedNodesJSON(const std::vector<SharedNode>& shared);

using DialFunction = std::function<http::SocketResult<std::shared_ptr<http::Socket>>(
    const std::string& host, std::uint16_t port, double seconds)>;
using WhoisFunction =
    std::function<base::Result<PeerIdentity, std::string>(const std::string& address)>;
using LogFunction = std::function<void(std::string_view)>;

struct LocalWindow {
  std::string secret;
  int peerPort = 0;
  int tunnelPort = 0;
  std::function<base::Result<WindowStatus, std::string>()> status;
  // The peer list for lookups (`fresh` forces a new status query); may be empty. It (or,
  // without it, `status`) is asked on the server's reactor and must answer from memory.
  std::function<base::Result<std::vector<WindowPeer>, std::string>(bool fresh)> peers;
  std::function<base::Result<void, std::string>()> logout;  // may be empty
  // The share client, or none: then /shares is 404 and every /peer/ goes to a mesh peer.
  std::shared_ptr<ShareControl> shares;
  DialFunction dial;                                        // over the mesh
  LogFunction log;
  // Times the idle connections kept open to peers; the system clock when null.
  const base::Clock* clock = nullptr;
  // This PC's node id and window key: every new connection to a peer's inbound listener or
  // tunnel port proves itself with them (window_proof.h). Without a key nothing reaches a
  // peer.
  std::string selfId;
  std::shared_ptr<const X25519PrivateKey> windowKey;

  http::HTTPServer::Handler handler() const;
};

struct InboundOptions {
  std::string nodeAddress;  // host:port of this PC's node on its loopback
  std::string secret;
  std::string selfId;       // this PC's node id
  std::shared_ptr<const X25519PrivateKey> windowKey;  // none: every caller is refused
  WhoisFunction whois;
  LogFunction log;
  DialFunction dial;
  // Times the connections kept open to the node; the system clock when null.
  const base::Clock* clock = nullptr;
};

// The inbound listener's handler: identifies the caller by `whois` of its address (asked on
// the server's reactor: it must answer from memory), has its window prove the connection
// (the challenge first, the proof on the first request; anything else is refused 403
// before any mark), then marks each request with `secret` and that identity and passes it
// to the node at `nodeAddress`, on a connection kept from an earlier request when one waits
// (at most 4, each for 5 s: see serveInbound).
http::HTTPServer::Handler inboundHandler(InboundOptions options);

// What the request head says of its connection: Close asks the answerer to close it after
// the answer, KeepOpen says nothing (HTTP/1.1 keeps it open).
enum class RequestHop { Close, KeepOpen };

// The request head sent on to a peer or the node: target and Host as given, hop-by-hop,
// forwarding and length headers dropped, x-varnel- headers as `headers` has them (already
// stripped or marked by the caller), a Content-Length for a body, and Connection: close
// unless `hop` keeps the connection open (or Connection: Upgrade with the Upgrade header
// for an upgrade request).
std::string proxyRequestHead(const std::string& method, const std::string& target,
                             const std::string& host, const HeaderMap& headers,
                             std::size_t bodyLength, RequestHop hop = RequestHop::Close);

}  // namespace varnel::net
