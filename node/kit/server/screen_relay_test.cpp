#include <gtest/gtest.h>

#include <mutex>

#include "base/async/serial_executor.h"
#include "base/testing/eventually.h"
#include "http/server/http_connection.h"
#include "http/server/server_websocket.h"
#include "http/testing/receive_within.h"
#include "http/websocket/websocket.h"
#include "node/kit/access/pairing.h"
#include "node/kit/net/gateway.h"
#include "node/kit/server/screen_route.h"

namespace varnel::kit {
namespace VARNEL_UNITY_ID {

using Response = http::HTTPServer::Response;
constexpr const char* kSecret = "the-run-secret";

// A viewer of PC A asks for B's screen: A relays it through a stand-in window whose
// /peer/nodekey%3Ab/screen is B's screen (it refuses, or echoes each message as "B:" + it).
class ScreenRelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    window = std::make_unique<http::HTTPServer>(
        http::HTTPServer::Options{}, [this](std::shared_ptr<http::HTTPConnection> connection, http::HTTPServer::Request request) {
          {
            std::lock_guard held(lock);
            targets.push_back(request.target);
          }
          auto mesh = request.headers.find("x-varnel-mesh");
          if (mesh == request.headers.end() || mesh->second != kSecret || request.target != "/peer/nodekey%3Ab/screen")
            return connection->respond(Response::text("mesh mark or path wrong", 400));
          if (refusal) return connection->respond(*refusal);
          // Each of B's sockets echoes on itself (a test may view B twice at once).
          auto self = std::make_shared<std::weak_ptr<http::ServerWebSocket>>();
          auto socket = http::ServerWebSocket::accept(
              *connection, request,
              {.onMessage = [this, self](http::WebSocketMessage message) {
                 std::lock_guard held(lock);
                 if (auto own = self->lock()) own->sendText("B:" + message.data);
               },
               .onClose = [this] { bEnded = true; }});
          std::lock_guard held(lock);
          *self = socket;
          b = socket;
        });
    windowPort = window->start().value();
    a = std::make_unique<http::HTTPServer>(
        http::HTTPServer::Options{},
        http::HTTPServer::onExecutor(actor, [this](std::shared_ptr<http::HTTPConnection> connection,
                                                   http::HTTPServer::Request request) {
          std::string machine = request.query["machine"];
          std::optional<base::Uuid> device;
          if (auto paired = pairing.authenticate(request.query["token"])) device = paired->id;
          wire::WireNet net;
          net.phase = wire::WireNet::Phase::Joined;
          net.machines.push_back({.id = "nodekey:b", .name = "B"});
          std::optional<NetWindow> where;
          if (open) where = NetWindow{"127.0.0.1", windowPort};
          return relayScreen({.reactor = *a->reactor(), .network = net, .window = where, .secret = kSecret, .book = book, .device = device},
                             std::move(connection), std::move(request), std::move(machine));
        }));
    aPort = a->start().value();
  }
  void TearDown() override {
    a.reset();
    window.reset();
  }
  base::Result<std::shared_ptr<http::WebSocket>, http::WebSocketConnectFailure> view(const std::string& machine,
                                                                                    const std::string& token = "") {
    return http::WebSocket::connect("127.0.0.1", aPort, "/screen?machine=" + machine + "&token=" + token, {},
                                    test_support::kPatienceSeconds);
  }

  base::SystemClock clock;
  Pairing pairing{std::nullopt, [] { return base::Date(); }};
  std::shared_ptr<ClientRelay::Book> book = std::make_shared<ClientRelay::Book>();
  base::SerialExecutor actor{"node", clock};
  std::mutex lock;
  std::vector<std::string> targets;
  std::shared_ptr<http::ServerWebSocket> b;
  std::atomic<bool> bEnded{false};
  std::optional<Response> refusal;
  bool open = true;
  std::unique_ptr<http::HTTPServer> window;
  std::uint16_t windowPort = 0;
  std::unique_ptr<http::HTTPServer> a;
  std::uint16_t aPort = 0;
};

TEST_F(ScreenRelayTest, AnotherPCsRefusalsNameIt) {
  struct Case {
    const char* name;
    bool open;
    std::string machine;
    std::optional<Response> refusal;
    int status;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"its sharing is off", true, "nodekey:b", Response::text("이 PC는 원격 화면을 꺼 두었어요", 403), 403,
       "B에서 원격 화면을 꺼 두었어요"},
      {"it needs permissions", true, "nodekey:b",
       Response::text("이 Mac에서 화면 기록·손쉬운 사용 권한을 허락해야 원격 화면을 볼 수 있어요", 503), 503,
       "B에서 화면 기록·손쉬운 사용 권한을 허락해야 원격 화면을 볼 수 있어요"},
      {"it has no helper", true, "nodekey:b", Response::text("이 PC에는 화면 도우미(varnel-screen)가 없어요", 503), 503,
       "B에는 화면 도우미(varnel-screen)가 없어요"},
      {"another status", true, "nodekey:b", Response::text("바빠요", 409), 409, "B에 닿지 못했어요: 바빠요"},
      {"a 404 keeps its sentence", true, "nodekey:b", Response::text("없는 경로예요", 404), 404, "없는 경로예요"},
      {"not in the device network", false, "nodekey:b", std::nullopt, 502, "기기 네트워크에 들어가 있지 않아요"},
      {"a machine the network does not list", true, "nodekey:x", std::nullopt, 404,
       std::string(Gateway::kUnknownMachine)},
  };
  std::size_t reached = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    open = c.open;
    refusal = c.refusal;
    auto viewed = view(c.machine);
    ASSERT_TRUE(viewed.isError());
    EXPECT_EQ(viewed.error().status, c.status);
    EXPECT_EQ(viewed.error().reason, c.text);
    if (c.refusal) ++reached;
  }
  std::lock_guard held(lock);
  EXPECT_EQ(targets.size(), reached);
}

TEST_F(ScreenRelayTest, AViewerIsRelayedAndEitherEndEndsTheOther) {
  auto viewer = view("nodekey:b");
  ASSERT_TRUE(viewer.isOk()) << viewer.error().reason;
  viewer.value()->sendText("start");
  auto echoed = test_support::receiveWithin(*viewer.value());
  ASSERT_TRUE(echoed.has_value());
  EXPECT_EQ(echoed->data, "B:start");
  viewer.value()->close();
  EXPECT_TRUE(test_support::eventually([&] { return bEnded.load(); }));

  bEnded = false;
  auto second = view("nodekey:b");
  ASSERT_TRUE(second.isOk());
  second.value()->sendText("x");
  ASSERT_TRUE(test_support::receiveWithin(*second.value()).has_value());
  {
    std::lock_guard held(lock);
    b->close();
  }
  EXPECT_FALSE(test_support::receiveWithin(*second.value()).has_value());
  // The viewer is told why, as a relayed client is.
  EXPECT_EQ(second.value()->peerClose(),
            std::make_optional(std::make_pair(http::WebSocketClose::goingAway, std::string(ClientRelay::kPeerEnded))));
}

// A stopping node ends a relayed viewer both ways (the reactor alone would keep it going).
TEST_F(ScreenRelayTest, ClosingTheRelayBookEndsAViewer) {
  auto viewer = view("nodekey:b");
  ASSERT_TRUE(viewer.isOk()) << viewer.error().reason;
  viewer.value()->sendText("start");
  ASSERT_TRUE(test_support::receiveWithin(*viewer.value()).has_value());
  book->closeAll();
  EXPECT_FALSE(test_support::receiveWithin(*viewer.value()).has_value());
  EXPECT_TRUE(test_support::eventually([&] { return bEnded.load(); }));
}

// The node went while the link to the other PC was opening (its book with it): the relay is
// ended both ways as it opens, not carried on for no one.
TEST_F(ScreenRelayTest, ARelayThatOpensAfterTheNodeWentIsEnded) {
  book.reset();
  auto viewer = view("nodekey:b");
  ASSERT_TRUE(viewer.isOk()) << viewer.error().reason;
  EXPECT_FALSE(test_support::receiveWithin(*viewer.value()).has_value());
  EXPECT_TRUE(test_support::eventually([&] { return bEnded.load(); }));
}

// A relayed viewer's token was checked once, as it opened: removing its device ends it, and
// only it.
TEST_F(ScreenRelayTest, ARemovedDeviceEndsItsRelayedViewerAndNoOther) {
  const Pairing::Paired laptop = pairing.pair(pairing.issueCode(), "laptop").value();
  const Pairing::Paired phone = pairing.pair(pairing.issueCode(), "phone").value();
  auto removed = view("nodekey:b", laptop.token);
  auto kept = view("nodekey:b", phone.token);
  ASSERT_TRUE(removed.isOk() && kept.isOk());
  for (auto* viewer : {&removed, &kept}) {
    viewer->value()->sendText("start");
    ASSERT_TRUE(test_support::receiveWithin(*viewer->value()).has_value());
  }
  ASSERT_TRUE(pairing.revoke(laptop.device.id).isOk());
  book->closeRevoked(pairing);
  EXPECT_FALSE(test_support::receiveWithin(*removed.value()).has_value());
  EXPECT_EQ(removed.value()->peerClose(),
            std::make_optional(std::make_pair(http::WebSocketClose::policy, std::string("token revoked"))));
  kept.value()->sendText("still");
  auto echoed = test_support::receiveWithin(*kept.value());
  ASSERT_TRUE(echoed.has_value()) << "the phone's viewer still carries its frames";
  EXPECT_EQ(echoed->data, "B:still");
}

TEST_F(ScreenRelayTest, AWindowThatCannotBeReachedIsA502NamingTheMachine) {
  window.reset();
  auto viewed = view("nodekey:b");
  ASSERT_TRUE(viewed.isError());
  EXPECT_EQ(viewed.error().status, 502);
  EXPECT_TRUE(viewed.error().reason.starts_with("B에 닿지 못했어요: ")) << viewed.error().reason;
}

}  // namespace VARNEL_UNITY_ID
}  // namespace varnel::kit
