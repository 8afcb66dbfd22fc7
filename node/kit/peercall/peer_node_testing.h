#pragma once
// PeerNodeTest: the fixture of the calling side's tests (commands, copies): a scripted node of
// another PC ("B") behind a loopback stand-in of the local window. Every message the calling
// side sends over /ws is recorded and handed to the test's `script`, which answers on the
// socket; any other request goes to `routes` (set it before SetUp). `openPeer` is the
// Services' way to that node (or `unreachable`'s refusal).
//
//   class RemoteRunsTest : public testing::PeerNodeTest { ... };   // SetUp: PeerNodeTest::SetUp() first
//   script = peerNode(wire::WireFeature::remoteRun, true, true, answerTheRest);
//
// Thread safety: `script`, `sent` and `peers` under `lock` (the window's handlers run on the
// reactor); the rest on the test's thread.

#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/async/blocking.h"
#include "base/async/blocking_pool.h"
#include "base/async/serial_executor.h"
#include "base/json/wire_json.h"
#include "http/io/io_reactor.h"
#include "http/server/http_connection.h"
#include "http/server/http_server.h"
#include "http/server/server_websocket.h"
#include "node/kit/net/gateway_connect.h"
#include "node/kit/net/peer_session.h"
#include "node/wire/message/client_message.h"
#include "node/wire/message/server_message.h"

namespace varnel::kit::testing {

class PeerNodeTest : public ::testing::Test {
 protected:
  using Script = std::function<void(http::ServerWebSocket&, const wire::ClientMessage&)>;
  // Answers a request that is not the node's /ws; false leaves it to the WebSocket.
  using Routes = std::function<bool(std::shared_ptr<http::HTTPConnection>&, const http::HTTPServer::Request&)>;

  void SetUp() override {
    executor.useBlockingPool(pool);
    reactor = http::IoReactor::create(&clock).releaseValue();
    window = std::make_unique<http::HTTPServer>(
        http::HTTPServer::Options{}, [this](std::shared_ptr<http::HTTPConnection> connection,
                                            http::HTTPServer::Request request) {
          if (routes && routes(connection, request)) return;
          auto holder = std::make_shared<std::weak_ptr<http::ServerWebSocket>>();
          auto socket = http::ServerWebSocket::accept(
              *connection, request,
              {.onMessage =
                   [this, holder](http::WebSocketMessage message) {
                     auto decoded = wire::ClientMessage::decode(message.data);
                     Script answer;
                     {
                       std::lock_guard guard(lock);
                       if (decoded.isOk()) sent.push_back(decoded.value());
                       answer = script;
                     }
                     if (auto self = holder->lock(); self && answer && decoded.isOk()) answer(*self, decoded.value());
                   },
               .onClose = [] {}});
          if (!socket) return;
          *holder = socket;
          std::lock_guard guard(lock);
          peers.push_back(socket);
        });
    port = window->start().value();
  }
  // Call after the calling side is gone (its links closed on the executor).
  void TearDown() override {
    {
      std::lock_guard guard(lock);
      for (auto& peer : peers) peer->close();
    }
    window.reset();
    reactor->stop();
  }

  base::Task<PeerSession::Opened> openPeer(std::string machine, double timeout) {
    if (unreachable) co_return Gateway::Unreachable{*unreachable, std::nullopt};
    auto connecting = base::offThread([this, machine, timeout] {
      std::promise<Gateway::Connected> promise;
      Gateway::connect(*reactor, {machine, "B", NetWindow{"127.0.0.1", port}, "secret", std::nullopt}, timeout,
                       PeerLink::kQueueLimit, [&promise](Gateway::Connected c) { promise.set_value(std::move(c)); });
      return promise.get_future().get();
    });
    auto connected = co_await connecting;
    if (connected.isError()) co_return connected.error();
    co_return PeerSession::over(PeerLink::over(machine, connected.value()), clock);
  }

  template <class T>
  T call(base::Task<T> task) {
    return base::blocking(executor, std::move(task));
  }
  static base::WireJSON args(std::string_view text) { return base::WireJSON::parse(text).value(); }
  static std::string json(const wire::ServerMessage& message) { return message.encoded().value(); }

  // A node named "B" that says hello (listing `feature` when `listed`), answers the settings
  // (shells allowed or not) and hands every other message to `rest` (when set).
  static Script peerNode(std::string_view feature, bool listed, bool shells, Script rest) {
    return [feature = std::string(feature), listed, shells, rest](http::ServerWebSocket& socket,
                                                                  const wire::ClientMessage& message) {
      using M = wire::ServerMessage;
      if (message.type() == "auth") {
        wire::WireHello hello{.name = "B"};
        hello.features = listed ? std::vector<std::string>{feature} : std::vector<std::string>{};
        socket.sendText(json(M::Hello{hello}));
      } else if (message.as<wire::ClientMessage::GetNodeSettings>()) {
        wire::WireNodeSettings settings;
        settings.allowShells = shells;
        socket.sendText(json(M::NodeSettings{settings}));
      } else if (rest) {
        rest(socket, message);
      }
    };
  }
  std::vector<std::string> sentTypes() {
    std::lock_guard guard(lock);
    std::vector<std::string> types;
    for (const wire::ClientMessage& message : sent) types.push_back(std::string(message.type()));
    return types;
  }

  base::SystemClock clock;
  base::BlockingPool pool{clock};
  base::SerialExecutor executor{"peer calls test", clock};
  std::unique_ptr<http::IoReactor> reactor;
  std::unique_ptr<http::HTTPServer> window;
  std::uint16_t port = 0;
  std::optional<std::string> unreachable;
  Routes routes;
  std::mutex lock;
  Script script;
  std::vector<wire::ClientMessage> sent;
  std::vector<std::shared_ptr<http::ServerWebSocket>> peers;
};

}  // namespace varnel::kit::testing
