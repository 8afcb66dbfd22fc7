#pragma once
// ClientRelay: a client's /ws?machine=<id>, carried to that machine's node through
// varnel-net's local window, frame by frame and on the reactors: no thread per relay.
//
//   ClientRelay::open({.pairing = pairing, .mark = mark, .reactor = reactor,
//                      .route = [&net](const std::string& m) { return Gateway::route(net, m); },
//                      .probation = {4096, 10}}, *connection, request);
//
// A request that itself came over the mesh is refused (400) before any upgrade: no PC is a
// hop to a third one. After the upgrade the client's first message must be "auth" with the
// token of a paired device; its own auth is not passed on. The other node gets
// {"type":"auth","token":""} instead (it admits a client arriving over the mesh by the
// window's mark), and from then on every message goes across with its kind. A machine the
// network does not list, no window, or a connect that fails within 40 s is answered with
// "unreachable"; a refusal with 403 also calls `refused` with the machine id (a node shared
// by another user that did not take our pass).
//
// Each side's queue is bounded (the client's at the server's client limit, the other
// node's at 8 MiB): a side that stops reading is closed when its queue is full, and either
// side's end closes the other, so nothing is buffered without end. A relay whose device is
// unpaired ends with 1008 "token revoked" (a book made `following` the pairing). A link to
// the other node that goes silent is pinged and, still silent, closed (kPeerKeepAlive).
//
// Thread safety: open on any thread; the relay then lives on its two sockets' reactors.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/uuid.h"
#include "http/server/http_server.h"
#include "http/server/server_websocket.h"
#include "node/kit/net/gateway_connect.h"
#include "node/kit/net/mesh_mark.h"

namespace varnel::http {
class HTTPConnection;
class IoReactor;
}  // namespace varnel::http

namespace varnel::kit {

class Pairing;

struct ClientRelay {
  // What the client's side of a relay hears when the node stops, and when the device whose
  // token let it in is removed.
  static constexpr std::string_view kNodeStopping = "node stopping";
  static constexpr std::string_view kTokenRevoked = "token revoked";

  // One open relay, as the book below knows it.
  class Link {
   public:
    virtual ~Link() = default;
    // Closes both sides: the client hears `code` and `reason`, the other PC (if any) 1001
    // with the reason; idempotent.
    virtual void end(std::uint16_t code, std::string_view reason) = 0;
    // The paired device whose token let the client in; none for a client no token let in
    // (another PC of the device network), or before its auth.
    virtual std::optional<base::Uuid> device() const = 0;
  };
  // The relays open now, so a stopping node ends them: the reactor alone would keep them
  // carrying bytes to and from the other PC until the process ends. Holds them weakly; a
  // relay that opens after closeAll() is ended at once. Thread-safe.
  class Book {
   public:
    // A book that ends the relays of every device `pairing` removes (closeRevoked), as the
    // pairing tells it. The pairing keeps the listener, which holds the book weakly: either
    // may go first.
    static std::shared_ptr<Book> following(Pairing& pairing);
    void add(const std::shared_ptr<Link>& link);
    // Ends every relay with 1001 "node stopping".
    void closeAll();
    // Ends the relays of devices the pairing no longer holds with 1008 "token revoked": their
    // token was checked once, at the auth, and must not outlive its removal. Any thread.
    void closeRevoked(const Pairing& pairing);

   private:
    std::mutex lock_;
    bool closed_ = false;                      // guarded by lock_
    std::vector<std::weak_ptr<Link>> links_;   // guarded by lock_
  };

  static constexpr double kConnectTimeout = 40;
  static constexpr std::size_t kPeerLimit = 8388608;
  // The other node can vanish without a close (its PC off, its helper gone): a link silent
  // this long is pinged, and closed when as long again passes without a word.
  static constexpr double kPeerKeepAlive = 15;
  // The reason the client's socket closes with (1001) when the other node's side ended, by
  // its close or by the keep-alive: what the person sees instead of a bare close.
  static constexpr std::string_view kPeerEnded = "다른 PC와 연결이 끊겼어요";

  struct Services {
    const Pairing& pairing;
    const MeshMark& mark;
    // Where the links to the other node run.
    http::IoReactor& reactor;
    // Where a machine is reached now (Gateway::route of the supervisor).
    std::function<Gateway::Route(const std::string& machine)> route;
    // What the client may do before its auth.
    http::WebSocketProbation probation;
    // Called with the machine id when the other node refused with 403; may be empty.
    std::function<void(const std::string&)> refused{};
    double connectTimeout = kConnectTimeout;
    // Where the relay is listed while open; none: nowhere.
    Book* book = nullptr;
  };

  // Answers the request: 400 for a request from the mesh, else the upgrade and the relay.
  static void open(Services services, http::HTTPConnection& connection, const http::HTTPServer::Request& request);
};

}  // namespace varnel::kit
