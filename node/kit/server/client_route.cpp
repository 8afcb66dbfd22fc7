#include "node/kit/server/client_route.h"

#include "base/async/spawn.h"
#include "base/text/pieces.h"
#include "base/uuid.h"
#include "http/server/server_websocket.h"
#include "node/kit/client/client_connection.h"
#include "node/kit/client/client_texts.h"
#include "node/kit/net/client_relay.h"
#include "node/kit/net/gateway.h"
#include "node/kit/client/client_desk.h"
#include "node/kit/terminal/terminal.h"
#include "node/wire/vocabulary/connection_texts.h"
#include "node/wire/message/client_message.h"
#include "node/wire/message/terminal_frame.h"

namespace varnel::kit {

using wire::ClientMessage;

namespace {

// The client's frames go to its WebSocket. Held weakly: the server keeps the socket while
// the connection is open, and frames sent after it closed are dropped anyway.
class WebSocketClientSocket final : public ClientSocket {
 public:
  explicit WebSocketClientSocket(std::weak_ptr<http::ServerWebSocket> socket)
      : socket_(std::move(socket)) {}
  void sendText(std::string_view text) override {
    if (auto socket = socket_.lock()) socket->sendText(text);
  }
  void sendBinary(std::string_view bytes) override {
    if (auto socket = socket_.lock()) socket->sendBinary(bytes);
  }
  void finish(double grace) override {
    if (auto socket = socket_.lock()) socket->finish(grace);
  }
  void close(std::uint16_t code, std::string_view reason) override {
    if (auto socket = socket_.lock()) socket->close(code, reason);
  }
  void admit() override {
    if (auto socket = socket_.lock()) socket->admit();
  }
  std::shared_ptr<http::ServerWebSocket> webSocket() const override { return socket_.lock(); }

 private:
  std::weak_ptr<http::ServerWebSocket> socket_;
};

// What the reactor's callbacks share for one connection. Filled before the first frame can
// arrive: the callbacks run on the reactor thread, which is busy opening the route until then.
struct ClientRouteConnection {
  // The server's parts, good while `alive` locks.
  std::weak_ptr<const void> alive;
  ClientDesk* desk = nullptr;
  TerminalRegistry* terminals = nullptr;
  std::shared_ptr<ClientConnection> client;
  std::shared_ptr<ClientInbox> inbox;

  void onFrame(http::WebSocketMessage frame) const;
  // The socket drained to its low watermark: the terminals it follows send what it missed.
  void onDrained() const;
};

void ClientRouteConnection::onDrained() const {
  if (!client) return;
  if (auto strong = alive.lock()) terminals->drained(client->id());
}

void ClientRouteConnection::onFrame(http::WebSocketMessage frame) const {
  client->noteReceived();
  if (!client->isAuthenticated() && !inbox->noteUnauthenticatedFrame()) {
    client->socket().close(http::WebSocketClose::policy, "too many frames before login");
    return;
  }
  std::optional<ClientMessage> message = clientMessageOfFrame(frame, *client);
  if (!message) return;
  auto strong = alive.lock();
  if (!strong) return;
  if (desk->receiveQuickly(*message, *client)) return;
  if (!inbox->push(std::move(*message), frame.data.size()))
    client->socket().close(http::WebSocketClose::policy, "inbox full");
}

// The client's one task on the node's actor: connect, every message in order, disconnect.
base::Task<void> serveClientConnection(std::weak_ptr<const void> alive, ClientDesk* desk,
                                       std::shared_ptr<ClientConnection> client,
                                       std::shared_ptr<ClientInbox> inbox) {
  // The parts are not held across a wait: this task is a root of the node's own executor,
  // which the node destroys first, ending this task before anything else of the node goes.
  if (alive.expired()) co_return;
  auto connecting = desk->connect(client);
  co_await connecting;
  while (true) {
    auto next = inbox->next();
    std::optional<ClientMessage> message = co_await next;
    if (!message) break;
    auto handling = desk->receive(std::move(*message), client);
    co_await handling;
  }
  auto disconnecting = desk->disconnect(client);
  co_await disconnecting;
  client->socket().close(http::WebSocketClose::normal, {});
}

}  // namespace

bool isClientRoute(const http::HTTPServer::Request& request) {
  if (request.method != "GET") return false;
  auto pieces = base::text::nonEmptyPieces(request.path, '/');
  return pieces.size() == 1 && pieces[0] == "ws";
}

std::optional<ClientMessage> clientMessageOfFrame(const http::WebSocketMessage& frame,
                                                  const ClientConnection& client) {
  if (frame.kind == http::WebSocketMessage::Kind::Binary) {
    // Terminal input from a client that may not type is dropped before it is even read.
    if (!client.isAuthenticated() || client.guest()) return std::nullopt;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(frame.data.data());
    auto decoded = wire::TerminalFrame::decode({bytes, frame.data.size()});
    if (!decoded) return std::nullopt;  // shorter than a session id: ignored
    return ClientMessage::TerminalInput{decoded->session,
                                        std::string(decoded->data.begin(), decoded->data.end())};
  }
  if (nestsAtMost(frame.data, kMaxClientDepth)) {
    auto decoded = ClientMessage::decode(frame.data);
    if (decoded.isOk()) return decoded.releaseValue();
  }
  client.send(wire::ServerMessage::Error{std::string(wire::ConnectionText::unknownMessage)});
  return std::nullopt;
}

bool nestsAtMost(std::string_view json, int limit) {
  int depth = 0;
  bool inString = false;
  for (std::size_t i = 0; i < json.size(); ++i) {
    const char c = json[i];
    if (inString) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

ClientOrigin clientOrigin(bool loopback, const std::map<std::string, std::string>& headers,
                          const MeshMark& mark) {
  ClientOrigin origin;
  if (mark.carriesGuest(headers)) {
    origin.guest = mark.guest(headers);
    return origin;
  }
  if ((origin.peer = mark.peer(headers))) return origin;
  // A mark that does not match vouches for nothing, and still never makes a caller one of
  // this PC: whoever forged it only loses what a local client may do.
  origin.onThisPC = loopback && !headers.contains(std::string(MeshMark::guestHeader)) &&
                    !headers.contains(std::string(MeshMark::header));
  return origin;
}

void openClientRoute(const ServerServices& node,
                const std::shared_ptr<http::HTTPConnection>& connection,
                const http::HTTPServer::Request& request, ClientInbox::Limits limits) {
  const MeshMark& mark = node.mark;
  // A share guest reaches only this PC, and only as a guest it can read.
  if (mark.carriesGuest(request.headers) &&
      (request.query.contains("machine") || !mark.guest(request.headers))) {
    connection->respond(http::HTTPServer::Response::text(std::string(ClientText::guestRefused), 403));
    return;
  }
  if (request.query.contains("machine")) {
    // The relay lives on the reactor, which outlasts the supervisor: it holds it weakly.
    std::weak_ptr<NetSupervisor> weak = node.netWeakly;
    ClientRelay::open({.pairing = node.pairing,
                       .mark = mark,
                       .reactor = node.net.reactor(),
                       .route =
                           [weak, shared = node.sharedNode](const std::string& machine) {
                             auto net = weak.lock();
                             if (!net) return Gateway::Route{.machine = machine, .refusal = std::string(Gateway::kNotJoined)};
                             Gateway::Route route = Gateway::route(*net, machine);
                             // A received share's owner node is no machine of this network: the
                             // window's share client carries it (its id is a UUID the service gave).
                             if (route.refusal && shared && shared(machine) && base::Uuid::parse(machine))
                               if (auto window = net->window()) {
                                 route.window = *window;
                                 route.refusal.reset();
                               }
                             return route;
                           },
                       .probation = {.maxMessage = kMaxUnauthenticatedFrame, .deadline = kLoginDeadline},
                       .refused = node.sharedNodeRefused,
                       .book = node.relays.lock().get()},
                      *connection, request);
    return;
  }
  const ClientOrigin origin = clientOrigin(connection->isLoopback(), request.headers, mark);
  auto shared = std::make_shared<ClientRouteConnection>();
  auto socket = http::ServerWebSocket::accept(
      *connection, request,
      {.onMessage = [shared](http::WebSocketMessage frame) { shared->onFrame(std::move(frame)); },
       .onClose = [shared] {
         if (shared->inbox) shared->inbox->finish();
       },
       .onLowWatermark = [shared] { shared->onDrained(); }},
      http::ServerWebSocket::kClientLimit,
      {.maxMessage = kMaxUnauthenticatedFrame, .deadline = kLoginDeadline});
  if (!socket) return;  // not an upgrade: answered already
  // Terminal output stops at the high mark and goes on at the low one, so a client that
  // does not read falls behind (and later gets a snapshot) instead of reaching the limit.
  socket->setWatermarks(Terminal::clientHighWatermark, Terminal::clientLowWatermark);
  shared->alive = node.alive;
  shared->desk = &node.clientDesk;
  shared->terminals = &node.terminals;
  shared->client = ClientConnection::create(std::make_shared<WebSocketClientSocket>(socket),
                                        std::move(origin), node.clock);
  shared->inbox = std::make_shared<ClientInbox>(limits);
  // The node goes to the root weakly: the root keeps its arguments, and a share of the node
  // dropped last on the actor would run ~Node there.
  base::spawn(node.executor, serveClientConnection, node.alive, &node.clientDesk, shared->client,
              shared->inbox);
}

}  // namespace varnel::kit
