#include "node/kit/server/screen_route.h"

#include "base/async/blocking_pool.h"
#include "http/websocket/client_websocket.h"
#include "http/client/http_client.h"
#include "http/server/server_websocket.h"
#include "node/kit/net/gateway.h"
#include "node/kit/net/gateway_connect.h"
#include "node/kit/screen/screen_display.h"
#include "node/kit/screen/screen_early_inbox.h"
#include "node/kit/screen/screen_viewer.h"
#include "node/kit/books/books_desk.h"

namespace varnel::kit {

bool isScreenRoute(const http::HTTPServer::Request& request) {
  return request.method == "GET" && (request.path == "/screen" || request.path == "/screen/");
}

namespace {

constexpr std::string_view kNeedsPermission =
    "이 Mac에서 화면 기록·손쉬운 사용 권한을 허락해야 원격 화면을 볼 수 있어요";
// What one side of a relayed screen may hold unsent before it is closed.
constexpr std::size_t kRelayQueueLimit = 33554432;

// A viewer (of this PC's screen, or relayed to another's) as the node's relay book knows it:
// a stopping node ends it, and so does the removal of the device whose token let it in.
class ScreenViewerLink : public ClientRelay::Link {
 public:
  ScreenViewerLink(std::weak_ptr<http::ServerWebSocket> viewer, std::weak_ptr<http::ClientWebSocket> other,
                   std::optional<base::Uuid> device)
      : viewer_(std::move(viewer)), other_(std::move(other)), device_(std::move(device)) {}
  void end(std::uint16_t code, std::string_view reason) override {
    // The viewer first: the other PC's end, on its own reactor, would otherwise reach the
    // viewer first as "the other PC left" in place of `reason`.
    if (auto viewer = viewer_.lock()) viewer->close(code, reason);
    if (auto other = other_.lock()) other->close(http::WebSocketClose::goingAway, reason);
  }
  std::optional<base::Uuid> device() const override { return device_; }

 private:
  const std::weak_ptr<http::ServerWebSocket> viewer_;
  const std::weak_ptr<http::ClientWebSocket> other_;  // none for a viewer of this PC
  const std::optional<base::Uuid> device_;            // none: another PC of the device network
};

}  // namespace

std::string screenUnavailable(std::string_view name, std::string_view reason) {
  if (reason == kNeedsPermission) return std::string(name) + "에서 화면 기록·손쉬운 사용 권한을 허락해야 원격 화면을 볼 수 있어요";
  return std::string(name) + "에는 화면 도우미(varnel-screen)가 없어요";
}

base::Task<void> relayScreen(ScreenRelayPlace place, std::shared_ptr<http::HTTPConnection> connection,
                             http::HTTPServer::Request request, std::string machine) {
  using Response = http::HTTPServer::Response;
  auto resolved = Gateway::resolve(place.network, place.window, machine);
  if (auto* refusal = std::get_if<Gateway::Refusal>(&resolved)) {
    connection->respond(Response::text(refusal->text, refusal->status));
    co_return;
  }
  const Gateway::Peer peer = std::get<Gateway::Peer>(std::move(resolved));
  auto opening = Gateway::open(place.reactor, peer.window, peer.id, "/screen", place.secret, Gateway::kWait,
                               kRelayQueueLimit);
  auto opened = co_await opening;
  if (!opened) {
    connection->respond(
        Response::text(Gateway::unreachable(peer.name, http::HTTPClientFailure::closed().description()), 502));
    co_return;
  }
  if (opened->isError()) {
    const http::WebSocketConnectFailure& failure = opened->error();
    if (failure.kind != http::WebSocketConnectFailure::Kind::Refused) {
      connection->respond(Response::text(Gateway::unreachable(peer.name, failure.reason), 502));
    } else if (failure.reason == ScreenGate::kOff) {
      connection->respond(Response::text(peer.name + "에서 원격 화면을 꺼 두었어요", failure.status));
    } else if (failure.status == 503) {
      connection->respond(Response::text(screenUnavailable(peer.name, failure.reason), 503));
    } else {
      connection->respond(Response::text(Gateway::reason(failure.status, failure.reason, peer.name), failure.status));
    }
    co_return;
  }
  std::shared_ptr<http::ClientWebSocket> other = opened->value();
  std::weak_ptr<http::ClientWebSocket> toOther = other;
  auto viewer = http::ServerWebSocket::accept(
      *connection, request,
      {.onMessage = [toOther](http::WebSocketMessage message) {
         if (auto socket = toOther.lock()) socket->send(message);
       },
       .onClose = [toOther] {
         if (auto socket = toOther.lock()) socket->finish(2.0);
       }},
      kRelayQueueLimit);
  if (!viewer) {
    other->close();
    co_return;
  }
  std::weak_ptr<http::ServerWebSocket> toViewer = viewer;
  // The link lives as long as the other PC's socket delivers; the book holds it weakly.
  auto link = std::make_shared<ScreenViewerLink>(toViewer, toOther, place.device);
  other->start({.onMessage = [toViewer](http::WebSocketMessage message) {
                  if (auto socket = toViewer.lock()) socket->send(message);
                },
                .onClose = [toViewer, link] {
                  if (auto socket = toViewer.lock())
                    socket->finish(2.0, http::WebSocketClose::goingAway, ClientRelay::kPeerEnded);
                }});
  other->keepAlive(ClientRelay::kPeerKeepAlive);
  if (auto book = place.book.lock()) {
    book->add(link);
  } else {
    link->end(http::WebSocketClose::goingAway, ClientRelay::kNodeStopping);
  }
}

base::Task<void> serveScreen(ServerServices node, std::shared_ptr<http::HTTPConnection> connection,
                             http::HTTPServer::Request request, ScreenGate::MeshPeerOf meshPeer) {
  using Response = http::HTTPServer::Response;
  using Kind = ScreenGate::Decision::Kind;
  // Within a root of the node's executor, which the node ends before it goes: the parts
  // stay good while this runs.
  if (node.alive.expired()) co_return;
  co_await node.executor;
  // The device whose token let the viewer in: its removal ends the viewer.
  std::optional<base::Uuid> device;
  const ScreenGate::Decision decision =
      ScreenGate::admit(request.headers, request.query, meshPeer, [&node, &device](const std::string& token) {
        const std::optional<Pairing::Device> paired = node.pairing.authenticate(token);
        if (paired) device = paired->id;
        return paired.has_value();
      });
  if (decision.kind == Kind::Refuse) {
    connection->respond(Response::text(decision.text, decision.status));
    co_return;
  }
  if (decision.kind == Kind::Relay) {
    // Weakly: ~Node lets the supervisor go first, while this may still run.
    auto net = node.netWeakly.lock();
    ScreenRelayPlace place{.reactor = node.reactor,
                           .network = net ? net->current() : wire::WireNet::off(),
                           .window = net ? net->window() : std::nullopt,
                           .secret = node.mark.secret(),
                           .book = node.relays,
                           .device = device};
    net.reset();
    // A named task: GCC 12 destroys the temporaries of an awaited call twice.
    auto relaying = relayScreen(std::move(place),
                                std::move(connection), std::move(request), decision.machine);
    co_await relaying;
    co_return;
  }
  if (!node.books.screenAllowed()) {
    connection->respond(Response::text(ScreenGate::kOff, 403));
    co_return;
  }
  std::shared_ptr<ScreenStream> stream = node.screen;
  enum class Ready { NoHelper, NoDisplay, StartFailed, Ok };
  auto readiness = base::offThread([stream, environment = node.environment] {
    if (!stream->isAvailable()) return Ready::NoHelper;
    if (!ScreenDisplay::reachable(environment)) return Ready::NoDisplay;
    return stream->prepare() ? Ready::Ok : Ready::StartFailed;
  });
  const Ready ready = co_await readiness;
  switch (ready) {
    case Ready::NoHelper:
      connection->respond(Response::text(ScreenGate::kNoHelper, 503));
      co_return;
    case Ready::NoDisplay:
      connection->respond(Response::text(ScreenGate::kNoDisplay, 503));
      co_return;
    case Ready::StartFailed:
      connection->respond(Response::text(ScreenStream::kStartFailed, 503));
      co_return;
    case Ready::Ok:
      break;
  }
  // The viewer exists before its socket, so that its first message (its "start") is never
  // lost to a socket that has no viewer yet.
  auto socket = std::make_shared<WebSocketViewerSocket>();
  // The socket's callbacks hold the viewer weakly: the viewer holds the socket, and the
  // stream holds the viewer while it is registered.
  struct Holder {
    bool known = false;
    std::weak_ptr<ScreenViewer> viewer;
    std::shared_ptr<ClientRelay::Link> link;  // as long as the socket lives; the book holds it weakly
  };
  auto holder = std::make_shared<Holder>();
  auto mutex = std::make_shared<std::mutex>();
  auto pending = std::make_shared<ScreenEarlyInbox>();
  std::weak_ptr<ScreenStream> weak = stream;
  const std::string label = decision.label;
  auto accepted = http::ServerWebSocket::accept(
      *connection, request,
      {.onMessage =
           [weak, holder, mutex, pending](http::WebSocketMessage message) {
             if (message.kind != http::WebSocketMessage::Kind::Text) return;
             auto self = weak.lock();
             std::shared_ptr<ScreenViewer> viewer;
             {
               std::lock_guard guard(*mutex);
               if (!holder->known) {
                 pending->push(std::move(message.data));
                 return;
               }
               viewer = holder->viewer.lock();
               if (!viewer) return;
             }
             if (self) self->received(viewer, message.data);
           },
       .onClose =
           [weak, holder, mutex, label] {
             std::shared_ptr<ScreenViewer> viewer;
             {
               std::lock_guard guard(*mutex);
               viewer = holder->viewer.lock();
             }
             if (auto self = weak.lock(); self && viewer) self->closed(viewer, label);
           }});
  if (!accepted) co_return;  // answered already (not an upgrade)
  // A viewer that stops reading is the stream's to close (its outbox full: logged, 1008):
  // its socket never holds more than the viewer's mark and a frame, and the server's write
  // deadline would cut it sooner, silently.
  accepted->exemptFromWriteIdle();
  socket->attach(accepted);
  auto link = std::make_shared<ScreenViewerLink>(accepted, std::weak_ptr<http::ClientWebSocket>{}, device);
  {
    std::lock_guard guard(*mutex);
    holder->link = link;
  }
  if (auto book = node.relays.lock()) book->add(link);
  auto opening = base::offThread([stream, socket, label] { return stream->open(socket, label); });
  std::shared_ptr<ScreenViewer> viewer = co_await opening;
  {
    // Under the mutex, so that a message arriving now waits for the early ones.
    std::lock_guard guard(*mutex);
    holder->known = true;
    holder->viewer = viewer;
    for (const std::string& text : pending->take()) stream->received(viewer, text);
  }
  // A socket that ended before the viewer was known: end it now.
  if (accepted->isClosed()) stream->closed(viewer, label);
}

}  // namespace varnel::kit
