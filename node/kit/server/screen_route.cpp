#include "node/kit/server/screen_route.h"

#include "base/async/blocking_pool.h"
#include "http/server_websocket.h"
#include "node/kit/screen/screen_display.h"
#include "node/kit/screen/screen_early_inbox.h"
#include "node/kit/screen/screen_viewer.h"
#include "node/kit/settings/books_desk.h"

namespace varnel::kit {

bool isScreenRoute(const http::HTTPServer::Request& request) {
  return request.method == "GET" && (request.path == "/screen" || request.path == "/screen/");
}

base::Task<void> serveScreen(std::shared_ptr<Node> node, std::shared_ptr<http::HTTPConnection> connection,
                             http::HTTPServer::Request request, ScreenGate::MeshPeerOf meshPeer) {
  using Response = http::HTTPServer::Response;
  using Kind = ScreenGate::Decision::Kind;
  co_await node->executor();
  const ScreenGate::Decision decision = ScreenGate::admit(
      request.headers, request.query, meshPeer,
      [&node](const std::string& token) { return node->pairing().authenticate(token).has_value(); });
  if (decision.kind == Kind::Refuse) {
    connection->respond(Response::text(decision.text, decision.status));
    co_return;
  }
  if (decision.kind == Kind::Relay) {
    // The node reaches other PCs only through the device network's local window.
    connection->respond(Response::text(ScreenGate::kNotJoined, 502));
    co_return;
  }
  if (!node->books().screenAllowed()) {
    connection->respond(Response::text(ScreenGate::kOff, 403));
    co_return;
  }
  std::shared_ptr<ScreenStream> stream = node->screen();
  enum class Ready { NoHelper, NoDisplay, StartFailed, Ok };
  auto readiness = base::offThread([stream, node] {
    if (!stream->isAvailable()) return Ready::NoHelper;
    if (!node->screenDisplayReachable()) return Ready::NoDisplay;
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
  socket->attach(accepted);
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
