#include "node/kit/net/client_relay.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <vector>

#include "base/async/clock.h"
#include "base/testing/eventually.h"
#include "http/client/http_client.h"
#include "http/server/http_connection.h"
#include "http/io/io_reactor.h"
#include "http/testing/receive_within.h"
#include "http/websocket/websocket.h"
#include "node/kit/access/pairing.h"
#include "node/wire/vocabulary/connection_texts.h"

namespace varnel::kit {
namespace VARNEL_UNITY_ID {

// This node's /ws?machine= on a real server, relaying through a stand-in window whose
// /peer/m1/ws is the other node (a scripted WebSocket server).
class ClientRelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reactor = http::IoReactor::create().releaseValue();
    token = pairing.pair(pairing.issueCode(), "laptop").value().token;
    other = std::make_unique<http::HTTPServer>(
        http::HTTPServer::Options{}, [this](std::shared_ptr<http::HTTPConnection> connection,
                                            http::HTTPServer::Request request) {
          if (refusal) {
            connection->respond(http::HTTPServer::Response::text(refusal->second, refusal->first));
            return;
          }
          auto socket = http::ServerWebSocket::accept(
              *connection, request,
              {.onMessage =
                   [this](http::WebSocketMessage message) {
                     std::lock_guard guard(lock);
                     atOther.push_back(std::move(message));
                   },
               .onClose = [this] { ++otherClosed; }},
              std::size_t{1} << 30);
          if (!socket) return;
          std::lock_guard guard(lock);
          otherSockets.push_back(socket);
        });
    const std::uint16_t otherPort = other->start().value();
    node = std::make_unique<http::HTTPServer>(
        http::HTTPServer::Options{.clock = &clock}, [this, otherPort](std::shared_ptr<http::HTTPConnection> connection,
                                                       http::HTTPServer::Request request) {
          ClientRelay::open({.pairing = pairing,
                             .mark = mark,
                             .reactor = *reactor,
                             .route =
                                 [otherPort](const std::string& machine) {
                                   Gateway::Route route{machine, "B", NetWindow{"127.0.0.1", otherPort}, "secret",
                                                        std::nullopt};
                                   if (machine != "m1") route.refusal = "기기 네트워크에 없는 기기예요";
                                   return route;
                                 },
                             .probation = {.maxMessage = 4096, .deadline = 10},
                             .refused =
                                 [this](const std::string& machine) {
                                   std::lock_guard guard(lock);
                                   refusedMachines.push_back(machine);
                                 },
                             .book = &book},
                            *connection, request);
        });
    port = node->start().value();
  }
  void TearDown() override {
    {
      std::lock_guard guard(lock);
      for (auto& s : otherSockets) s->close();
    }
    node.reset();
    other.reset();
    reactor->stop();
  }

  std::shared_ptr<http::WebSocket> client(const std::string& machine = "m1") {
    auto connected = http::WebSocket::connect("127.0.0.1", port, "/ws?machine=" + machine, {},
                                              test_support::kPatienceSeconds);
    EXPECT_TRUE(connected.isOk());
    return connected.isOk() ? connected.value() : nullptr;
  }
  // A client whose relay is up: authenticated, and its auth passed on to the other node.
  std::shared_ptr<http::WebSocket> relayedClient() {
    auto ws = client();
    if (!ws) return nullptr;
    ws->sendText(auth(token));
    EXPECT_TRUE(test_support::eventually([&] { return seenByOther().size() == 1; }));
    return ws;
  }
  std::string auth(const std::string& t) { return R"({"token":")" + t + R"(","type":"auth"})"; }
  std::vector<http::WebSocketMessage> seenByOther() {
    std::lock_guard guard(lock);
    return atOther;
  }
  std::shared_ptr<http::ServerWebSocket> otherSocket() {
    std::shared_ptr<http::ServerWebSocket> first;
    test_support::eventually([&] {
      std::lock_guard guard(lock);
      if (!otherSockets.empty()) first = otherSockets.front();
      return first != nullptr;
    });
    return first;
  }

  base::ManualClock clock;
  ClientRelay::Book book;
  Pairing pairing{std::nullopt, [] { return base::Date(); }};
  MeshMark mark{"secret"};
  std::string token;
  std::unique_ptr<http::IoReactor> reactor;
  std::unique_ptr<http::HTTPServer> other;
  std::unique_ptr<http::HTTPServer> node;
  std::uint16_t port = 0;
  std::optional<std::pair<int, std::string>> refusal;
  std::mutex lock;
  std::vector<http::WebSocketMessage> atOther;
  std::vector<std::shared_ptr<http::ServerWebSocket>> otherSockets;
  std::vector<std::string> refusedMachines;
  std::atomic<int> otherClosed{0};
};

TEST_F(ClientRelayTest, ARequestFromTheMeshIsNotCarriedFurther) {
  auto answer = http::HTTPClient::send(
      "127.0.0.1", port, "GET", "/ws?machine=m1",
      {{"X-Varnel-Mesh", "secret"}, {"X-Varnel-Peer-ID", "n7"}, {"Upgrade", "websocket"}, {"Connection", "Upgrade"},
       {"Sec-WebSocket-Version", "13"}, {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}},
      "", test_support::kPatienceSeconds);
  ASSERT_TRUE(answer.isOk());
  EXPECT_EQ(answer.value().status, 400);
  EXPECT_EQ(answer.value().body, "기기 네트워크 요청은 다른 기기로 잇지 않아요");
}

// What the client is told, and whether the other node was reached, for each way the relay
// does not come about.
TEST_F(ClientRelayTest, RefusalsBeforeTheRelay) {
  struct Case {
    const char* name;
    std::string machine;
    std::optional<http::WebSocketMessage> first;  // nothing: the client sends nothing
    std::optional<std::pair<int, std::string>> refusal;
    std::string answer;
    std::vector<std::string> refused;
  };
  const Case cases[] = {
      {"binary first", "m1", http::WebSocketMessage::binary("x"), {},
       R"({"reason":"먼저 짝지은 기기로 인증해 주세요","type":"unauthorized"})", {}},
      {"another message first", "m1", http::WebSocketMessage::text(R"({"type":"ping"})"), {},
       R"({"reason":"먼저 짝지은 기기로 인증해 주세요","type":"unauthorized"})", {}},
      {"unknown token", "m1", http::WebSocketMessage::text(auth("nope")), {},
       R"({"reason":"등록되지 않은 기기예요. 짝짓기 코드로 다시 등록해 주세요.","type":"unauthorized"})", {}},
      {"unknown machine", "m9", http::WebSocketMessage::text(auth(token)), {},
       R"({"reason":"기기 네트워크에 없는 기기예요","type":"unreachable"})", {}},
      {"the other node refuses our pass", "m1", http::WebSocketMessage::text(auth(token)),
       std::pair(403, std::string("no pass")), R"({"reason":"B에 닿지 못했어요: no pass","type":"unreachable"})",
       {"m1"}},
      {"the window's own sentence", "m1", http::WebSocketMessage::text(auth(token)),
       std::pair(502, std::string("B가 꺼져 있어요")), R"({"reason":"B가 꺼져 있어요","type":"unreachable"})", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    refusal = c.refusal;
    {
      std::lock_guard guard(lock);
      refusedMachines.clear();
    }
    auto ws = client(c.machine);
    ASSERT_TRUE(ws);
    if (c.first) ws->send(*c.first);
    auto answer = test_support::receiveWithin(*ws);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->data, c.answer);
    // Then the relay closes.
    EXPECT_FALSE(test_support::receiveWithin(*ws));
    std::lock_guard guard(lock);
    EXPECT_EQ(refusedMachines, c.refused);
    EXPECT_TRUE(otherSockets.empty());
  }
}

// Once authenticated the other node gets the empty-token auth (never the client's token),
// then every message each way with its kind; the other node's end ends the client's socket,
// after what it sent, with a reason the person can read.
TEST_F(ClientRelayTest, FramesGoBothWaysAndTheOtherEndClosesTheClient) {
  auto ws = client();
  ASSERT_TRUE(ws);
  ws->sendText(auth(token));
  ws->sendText(R"({"type":"ping"})");
  ws->sendBinary(std::string("\x01\x02", 2));
  ASSERT_TRUE(test_support::eventually([&] { return seenByOther().size() == 3; }));
  EXPECT_EQ(seenByOther(), (std::vector<http::WebSocketMessage>{
                               http::WebSocketMessage::text(R"({"token":"","type":"auth"})"),
                               http::WebSocketMessage::text(R"({"type":"ping"})"),
                               http::WebSocketMessage::binary(std::string("\x01\x02", 2))}));
  auto b = otherSocket();
  b->sendText(R"({"type":"pong"})");
  b->sendBinary("frame");
  EXPECT_EQ(test_support::receiveWithin(*ws), http::WebSocketMessage::text(R"({"type":"pong"})"));
  EXPECT_EQ(test_support::receiveWithin(*ws), http::WebSocketMessage::binary("frame"));
  b->sendText("last");
  b->finish(2.0, http::WebSocketClose::goingAway, "node stopping");
  EXPECT_EQ(test_support::receiveWithin(*ws), http::WebSocketMessage::text("last"));
  EXPECT_FALSE(test_support::receiveWithin(*ws));
  EXPECT_EQ(ws->peerClose(), std::make_pair(http::WebSocketClose::goingAway, std::string(ClientRelay::kPeerEnded)));
}

// A stopping node ends what it relays, both ways, and one that opens afterwards at once; the
// reactor alone would keep them carrying bytes until the process ends.
TEST_F(ClientRelayTest, ClosingTheBookEndsEveryRelay) {
  auto ws = relayedClient();
  ASSERT_TRUE(ws);
  book.closeAll();
  EXPECT_FALSE(test_support::receiveWithin(*ws));
  ASSERT_TRUE(test_support::eventually([&] { return otherClosed == 1; }));
  auto late = client();
  ASSERT_TRUE(late);
  late->sendText(auth(token));
  EXPECT_FALSE(test_support::receiveWithin(*late));
  std::lock_guard guard(lock);
  EXPECT_EQ(otherSockets.size(), 1u) << "a relay opened after the close reached the other node";
}

// A relay checked its client's token once: removing the device ends it, and only its own.
TEST_F(ClientRelayTest, ARemovedDeviceEndsItsRelaysAndNoOthers) {
  auto ws = relayedClient();
  ASSERT_TRUE(ws);
  const Pairing::Device laptop = *pairing.authenticate(token);
  const std::string kept = pairing.pair(pairing.issueCode(), "phone").value().token;
  auto other = client();
  ASSERT_TRUE(other);
  other->sendText(auth(kept));
  ASSERT_TRUE(test_support::eventually([&] { return seenByOther().size() == 2; }));
  ASSERT_TRUE(pairing.revoke(laptop.id).isOk());
  book.closeRevoked(pairing);
  EXPECT_FALSE(test_support::receiveWithin(*ws));
  EXPECT_EQ(ws->peerClose(), std::make_pair(http::WebSocketClose::policy, std::string("token revoked")));
  ASSERT_TRUE(test_support::eventually([&] { return otherClosed == 1; }));
  other->sendText(R"({"type":"ping"})");
  EXPECT_TRUE(test_support::eventually([&] { return seenByOther().size() == 3; }))
      << "the phone's relay still carries its frames";
}

TEST_F(ClientRelayTest, TheClientsEndClosesTheOtherNode) {
  auto ws = relayedClient();
  ASSERT_TRUE(ws);
  ws->closeWith(1000, "");
  ASSERT_TRUE(test_support::eventually([&] { return otherClosed == 1; }));
}

// A client that stops reading while the other node keeps sending: its queue fills to the
// bound, it is closed, and so is the other node's side; nothing grows without end.
TEST_F(ClientRelayTest, AClientThatStopsReadingIsClosedAtTheBound) {
  auto ws = relayedClient();
  ASSERT_TRUE(ws);
  auto b = otherSocket();
  ASSERT_TRUE(b);
  const std::string chunk(1 << 20, 'z');
  // 64 MiB: past the relay's 32 MiB and whatever the kernel's buffers hold.
  for (int i = 0; i < 64; ++i) b->sendBinary(chunk);
  ASSERT_TRUE(test_support::eventually([&] { return b->queuedBytes() == 0 || otherClosed > 0; }));
  // The client was cut at the bound: its close frame goes unread, and the close grace (not
  // the much longer write-idle limit) ends it, and with it the other node's side.
  clock.advance(std::chrono::seconds(2));
  node->checkDeadlines();
  ASSERT_TRUE(test_support::eventually([&] { return otherClosed == 1; }));
}

// The other way round: the other node stops reading while the client keeps sending. The link
// to it fills to its 8 MiB bound and is closed, and the client's socket ends with it.
TEST_F(ClientRelayTest, AnOtherNodeThatStopsReadingIsClosedAtTheBound) {
  auto ws = relayedClient();
  ASSERT_TRUE(ws);
  auto b = otherSocket();
  ASSERT_TRUE(b);
  b->pauseReading();
  auto ended = std::async(std::launch::async, [&] {
    while (ws->receive()) {
    }
  });
  const std::string chunk(1 << 20, 'q');
  // 64 MiB: past the link's 8 MiB and whatever the kernel's buffers hold.
  for (int i = 0; i < 64 && !ws->isClosed(); ++i) ws->sendBinary(chunk);
  EXPECT_EQ(ended.wait_for(test_support::kPatience), std::future_status::ready);
  ws->close();
}

}  // namespace VARNEL_UNITY_ID
}  // namespace varnel::kit
