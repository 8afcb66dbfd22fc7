/*
 * Carries WebSocket frames between a client and another node, with one Relay object per client.
 * open() upgrades the request and hands the socket to a Relay, which authenticates the first
 * message, connects to the other node, and then passes frames both ways. Callbacks arrive from
 * both sockets and from the book, so a phase and both socket pointers sit under one mutex, and
 * whichever side ends first moves the phase to Ended. Book keeps weak references to the relays so
 * that they can be ended from outside.
 */
#include "node/kit/net/client_relay.h"

#include <mutex>
#include <vector>

#include "http/websocket/client_websocket.h"
#include "http/server/http_connection.h"
#include "node/kit/access/pairing.h"
#include "node/kit/net/gateway.h"
#include "node/kit/net/gateway_connect.h"
#include "node/wire/message/client_message.h"
#include "node/wire/message/server_message.h"
#include "node/wire/vocabulary/connection_texts.h"

namespace varnel::kit {

namespace {

// Kept alive by the handlers of the client's socket and, while connecting, by the connect
// callback; the book does not keep it. It must be owned by a shared_ptr, because authenticate()
// calls shared_from_this().
class Relay : public ClientRelay::Link, public std::enable_shared_from_this<Relay> {
 public:
  Relay(ClientRelay::Services services, std::string machine)
      : services_(std::move(services)), machine_(std::move(machine)) {}

  void attach(std::shared_ptr<http::ServerWebSocket> client) {
    std::lock_guard guard(lock_);
    client_ = std::move(client);
  }

  // The client's frames: its auth first, then what goes across.
  void fromClient(http::WebSocketMessage message) {
    // Copied out under the lock and used after it is released, so no send runs while the mutex is
    // held.
    std::shared_ptr<http::ClientWebSocket> peer;
    {
      std::lock_guard guard(lock_);
      switch (phase_) {
        case Phase::Auth:
          break;
        case Phase::Connecting:
          // Decoded in the same read as the auth, before reading paused: sent once connected.
          held_.push_back(std::move(message));
          return;
        case Phase::Relaying:
          peer = peer_;
          break;
        case Phase::Ended:
          return;
      }
    }
    if (peer) {
      peer->send(message);
      return;
    }
    authenticate(message);
  }

  // Swapping the pointers out makes a second call find nothing to close. If a connect is still
  // under way, `peer` is empty here and connected() closes the new link when it sees Ended.
  void end(std::uint16_t code, std::string_view reason) override {
    std::shared_ptr<http::ClientWebSocket> peer;
    std::shared_ptr<http::ServerWebSocket> socket;
    {
      std::lock_guard guard(lock_);
      phase_ = Phase::Ended;
      peer.swap(peer_);
      socket.swap(client_);
      held_.clear();
    }
    // The client first: the other PC's end, on its own reactor, would otherwise reach the
    // client first as kPeerEnded in place of `reason`.
    if (socket) socket->close(code, reason);
    if (peer) peer->close(http::WebSocketClose::goingAway, reason);
  }

  std::optional<base::Uuid> device() const override {
    std::lock_guard guard(lock_);
    return device_;
  }

  void clientEnded() {
    std::shared_ptr<http::ClientWebSocket> peer;
    {
      std::lock_guard guard(lock_);
      phase_ = Phase::Ended;
      peer.swap(peer_);
      held_.clear();
      // Breaks the ownership cycle: the socket's handlers hold this relay and the relay holds the
      // socket.
      client_.reset();
    }
    if (peer) peer->close();
  }

 private:
  // Normally runs left to right; Ended can follow from any phase and is never left.
  enum class Phase { Auth, Connecting, Relaying, Ended };

  std::shared_ptr<http::ServerWebSocket> client() {
    std::lock_guard guard(lock_);
    return client_;
  }

  void refuse(const wire::ServerMessage& message) {
    auto socket = client();
    if (!socket) return;
    // The message is queued before finish(), so the client learns the reason ahead of the close.
    if (auto encoded = message.encoded(); encoded.isOk()) socket->sendText(encoded.value());
    socket->finish(2.0);
  }

  // Anything but a text message that decodes as an auth gets the "auth first" answer, and an auth
  // with a token the pairing does not know gets "unknown device". Both leave before the phase
  // changes, so no connect is started for them.
  void authenticate(const http::WebSocketMessage& message) {
    std::optional<wire::ClientMessage> decoded;
    if (message.kind == http::WebSocketMessage::Kind::Text) {
      if (auto read = wire::ClientMessage::decode(message.data); read.isOk()) decoded = read.releaseValue();
    }
    const auto* auth = decoded ? decoded->as<wire::ClientMessage::Auth>() : nullptr;
    if (!auth) return refuse(wire::ServerMessage::Unauthorized{std::string(wire::ConnectionText::authFirst)});
    const std::optional<Pairing::Device> device = services_.pairing.authenticate(auth->token);
    if (!device) {
      return refuse(wire::ServerMessage::Unauthorized{std::string(wire::ConnectionText::unknownDevice)});
    }
    auto socket = client();
    if (!socket) return;
    {
      std::lock_guard guard(lock_);
      // The lock was free during the token check, so the relay may have been ended meanwhile;
      // going on would overwrite Ended with Connecting.
      if (phase_ != Phase::Auth) return;
      phase_ = Phase::Connecting;
      device_ = device->id;
    }
    socket->admit();
    // Nothing can be forwarded until the link is up. Pausing keeps `held_` to what was already
    // decoded instead of letting it grow for the length of the connect.
    socket->pauseReading();
    const Gateway::Route route = services_.route(machine_);
    Gateway::connect(services_.reactor, route, services_.connectTimeout, ClientRelay::kPeerLimit,
                     [self = shared_from_this()](Gateway::Connected connected) { self->connected(std::move(connected)); });
  }

  void connected(Gateway::Connected connected) {
    if (connected.isError()) {
      {
        std::lock_guard guard(lock_);
        // A client that has already gone needs no answer, and `refused` is not called for it
        // either.
        if (phase_ == Phase::Ended) return;
      }
      // For example, 403 reports the machine and then answers "unreachable", while 502 only
      // answers.
      if (connected.error().status == 403 && services_.refused) services_.refused(machine_);
      return refuse(wire::ServerMessage::Unreachable{connected.error().reason});
    }
    std::shared_ptr<http::ClientWebSocket> peer = connected.value();
    std::vector<http::WebSocketMessage> held;
    std::shared_ptr<http::ServerWebSocket> socket;
    {
      std::lock_guard guard(lock_);
      // The client left or the relay was ended during the connect: the new link was never stored
      // in `peer_`, so it has to be closed here.
      if (phase_ == Phase::Ended || !client_) {
        peer->close();
        return;
      }
      phase_ = Phase::Relaying;
      peer_ = peer;
      held.swap(held_);
      socket = client_;
    }
    // The empty auth must be the first frame the other node sees, followed by the held frames in
    // their arrival order. Sending {"type":"ping"} right behind the auth, for instance, reaches
    // the other node as auth, then ping.
    peer->sendText(wire::ClientMessage(wire::ClientMessage::Auth{.token = ""}).encoded().value());
    for (const auto& message : held) peer->send(message);
    // Weak because the client's handlers own the relay and the relay owns the peer; a strong
    // reference back from the peer's handlers would close that circle and keep all three alive.
    std::weak_ptr<http::ServerWebSocket> toClient = socket;
    peer->start({.onMessage =
                     [toClient](http::WebSocketMessage message) {
                       if (auto c = toClient.lock()) c->send(message);
                     },
                 .onClose =
                     [toClient] {
                       if (auto c = toClient.lock()) {
                         c->finish(2.0, http::WebSocketClose::goingAway, ClientRelay::kPeerEnded);
                       }
                     }});
    peer->keepAlive(ClientRelay::kPeerKeepAlive);
    // Resumed last: an earlier frame would go straight to the peer and could overtake the auth or
    // the held ones.
    socket->resumeReading();
  }

  const ClientRelay::Services services_;
  const std::string machine_;
  mutable std::mutex lock_;
  Phase phase_ = Phase::Auth;                      // guarded by lock_
  std::shared_ptr<http::ServerWebSocket> client_;  // guarded by lock_
  std::shared_ptr<http::ClientWebSocket> peer_;    // guarded by lock_
  std::vector<http::WebSocketMessage> held_;       // guarded by lock_
  std::optional<base::Uuid> device_;               // guarded by lock_; the device the auth named
};

}  // namespace

void ClientRelay::open(Services services, http::HTTPConnection& connection, const http::HTTPServer::Request& request) {
  if (services.mark.peer(request.headers)) {
    connection.respond(http::HTTPServer::Response::text(std::string(Gateway::kNoChaining), 400));
    return;
  }
  const auto machine = request.query.find("machine");
  // Copied out before `services` is moved into the relay below.
  const auto probation = services.probation;
  ClientRelay::Book* book = services.book;
  auto relay = std::make_shared<Relay>(std::move(services), machine == request.query.end() ? "" : machine->second);
  auto socket = http::ServerWebSocket::accept(
      connection, request,
      {.onMessage = [relay](http::WebSocketMessage message) { relay->fromClient(std::move(message)); },
       .onClose = [relay] { relay->clientEnded(); }},
      http::ServerWebSocket::kClientLimit, probation);
  if (!socket) return;
  relay->attach(std::move(socket));
  // Comes after attach() because a closed book ends the link at once, and end() can close only a
  // client socket the relay already has.
  if (book) book->add(relay);
}

std::shared_ptr<ClientRelay::Book> ClientRelay::Book::following(Pairing& pairing) {
  auto book = std::make_shared<Book>();
  pairing.addRemovedListener([weak = std::weak_ptr<Book>(book), &pairing] {
    if (auto held = weak.lock()) held->closeRevoked(pairing);
  });
  return book;
}

void ClientRelay::Book::add(const std::shared_ptr<Link>& link) {
  {
    std::lock_guard guard(lock_);
    if (!closed_) {
      // Finished relays leave expired entries behind; dropping them on each add keeps the list
      // from growing with every relay ever opened.
      std::erase_if(links_, [](const std::weak_ptr<Link>& each) { return each.expired(); });
      links_.push_back(link);
      return;
    }
  }
  // Outside the lock, as with the other end() calls in the book. `closed_` and the list change
  // under one lock, so a relay is either in the list closeAll() takes or ended here.
  link->end(http::WebSocketClose::goingAway, kNodeStopping);
}

void ClientRelay::Book::closeRevoked(const Pairing& pairing) {
  std::vector<std::weak_ptr<Link>> links;
  {
    std::lock_guard guard(lock_);
    // A copy, not a swap: relays of devices still paired must stay listed for later calls.
    links = links_;
  }
  for (const auto& each : links)
    if (auto link = each.lock()) {
      const std::optional<base::Uuid> device = link->device();
      // A relay whose client has not authenticated has no device yet and is left alone.
      if (device && !pairing.holds(*device)) link->end(http::WebSocketClose::policy, kTokenRevoked);
    }
}

void ClientRelay::Book::closeAll() {
  std::vector<std::weak_ptr<Link>> links;
  {
    std::lock_guard guard(lock_);
    closed_ = true;
    links.swap(links_);
  }
  for (const auto& each : links)
    if (auto link = each.lock()) link->end(http::WebSocketClose::goingAway, kNodeStopping);
}

}  // namespace varnel::kit
