// The clients' desk alone, on an actor of its own with a real pairing, terminal registry,
// clients' hub and manual clock, its views stand-ins (client_desk_testing.h):
// authentication, the quick path, focus and presence, the tick's closing of dead clients and
// disconnecting. The node's work is a recorder: what reaches it is what the desk let
// through. Frames are collected instead of written to a socket.
#include <gtest/gtest.h>

#include <chrono>

#include "base/async/blocking.h"
#include "base/async/serial_executor.h"
#include "base/testing/temp_folder.h"
#include "node/kit/client/client_hub.h"
#include "node/kit/client/client_state.h"
#include "node/kit/client/recording_socket_testing.h"
#include "node/kit/client/client_desk.h"
#include "node/kit/client/client_desk_testing.h"
#include "node/wire/message/client_message.h"
#include "node/wire/message/server_message.h"
#include "node/wire/state/wire_state.h"
#include "node/wire/vocabulary/connection_texts.h"

namespace varnel::kit {
namespace VARNEL_UNITY_ID {

using wire::ClientMessage;
using wire::ServerMessage;

struct DeskFixture {
  test_support::TempFolder folder{"client-desk"};
  base::ManualClock clock;
  base::SerialExecutor executor{"client-desk-test", clock};
  TerminalRegistry terminals;
  Pairing pairing{std::nullopt, [this] {
                    return clock.wallDate();
                  }};
  ClientHub clients;
  // What went past the desk to the dispatch table, and the clients whose work was ended.
  std::shared_ptr<testing::RecordingWork> work = std::make_shared<testing::RecordingWork>();
  std::shared_ptr<testing::StubLogin> login = std::make_shared<testing::StubLogin>();
  std::vector<std::string>& dispatched = work->dispatched;
  std::vector<base::Uuid>& left = login->left;
  std::shared_ptr<ClientDesk> desk = ClientDesk::create(ClientDesk::Services{
      .executor = executor,
      .clock = clock,
      .log = {},
      .pairing = pairing,
      .terminals = terminals,
      .clients = clients,
      .sessions = std::make_shared<testing::StubSessions>(),
      .hello = std::make_shared<testing::StubHello>(),
      .login = login,
      .work = work});

  ~DeskFixture() {
    base::blocking(executor, [&] { desk.reset(); });
  }

  struct Connected {
    std::shared_ptr<testing::RecordingSocket> socket;
    std::shared_ptr<ClientConnection> client;
  };
  Connected connect(ClientOrigin origin = {.onThisPC = true}) {
    auto socket = std::make_shared<testing::RecordingSocket>();
    auto client = ClientConnection::create(socket, origin, clock);
    base::blocking(executor, desk->connect(client));
    return {socket, client};
  }
  void receive(const Connected& c, ClientMessage message) {
    base::blocking(executor, desk->receive(std::move(message), c.client));
  }
  void onActor(const std::function<void()>& work) { base::blocking(executor, work); }
  // A token of an app of its own each time: a second token for the same app would revoke
  // the first.
  std::string token() {
    return pairing.issueAppToken("테스트", "desk-" + std::to_string(++apps)).value().token;
  }
  int apps = 0;
  Connected authenticated() {
    Connected c = connect();
    receive(c, ClientMessage::Auth{token()});
    return c;
  }
};

ServerMessage frameAt(const testing::RecordingSocket& socket, std::size_t index) {
  return ServerMessage::decode(socket.frames().at(index)).value();
}

TEST(ClientDesk, BeforeAuthenticationOnlyAuthAndPingAreServed) {
  DeskFixture f;
  auto c = f.connect();
  f.receive(c, ClientMessage::Ping{});
  f.receive(c, ClientMessage::RenameNode{"남의 이름"});
  f.receive(c, ClientMessage::Auth{"틀린 토큰"});
  EXPECT_EQ(c.socket->types(), (std::vector<std::string>{"pong", "unauthorized", "unauthorized"}));
  EXPECT_EQ(frameAt(*c.socket, 1).as<ServerMessage::Unauthorized>()->reason,
            wire::ConnectionText::authFirst);
  EXPECT_EQ(frameAt(*c.socket, 2).as<ServerMessage::Unauthorized>()->reason,
            wire::ConnectionText::unknownDevice);
  EXPECT_TRUE(f.dispatched.empty());
  EXPECT_FALSE(c.client->isAuthenticated());
}

TEST(ClientDesk, APairedDeviceGetsHelloThenStateThenTheNetwork) {
  DeskFixture f;
  auto c = f.authenticated();
  EXPECT_EQ(c.socket->types(), (std::vector<std::string>{"hello", "state", "net"}));
  EXPECT_TRUE(c.client->isAuthenticated());
  // Logged in, its messages go on to the dispatch table.
  const ClientMessage rename = ClientMessage::RenameNode{"작업실"};
  f.receive(c, rename);
  EXPECT_EQ(f.dispatched, std::vector<std::string>{std::string(rename.type())});
}

TEST(ClientDesk, AClientNotOnThisPCHasNoOnThisPCFlag) {
  DeskFixture f;
  auto c = f.connect({.onThisPC = false});
  f.receive(c, ClientMessage::Auth{f.token()});
  EXPECT_EQ(frameAt(*c.socket, 0).as<ServerMessage::Hello>()->hello.onThisPC, std::nullopt);
}

TEST(ClientDesk, AFailedSecondAuthKeepsTheEarlierDevice) {
  DeskFixture f;
  auto c = f.authenticated();
  f.receive(c, ClientMessage::Auth{"틀린 토큰"});
  EXPECT_EQ(c.socket->types().back(), "unauthorized");
  EXPECT_TRUE(c.client->isAuthenticated());
}

TEST(ClientDesk, FocusStoresThePageSizeClamped) {
  struct Case {
    std::optional<std::int64_t> page;
    std::optional<std::int64_t> stored;
  };
  const Case cases[] = {{std::nullopt, std::nullopt}, {0, 200}, {-3, 200}, {5, 20}, {300, 300},
                        {5000, 1000}};
  DeskFixture f;
  auto c = f.authenticated();
  const base::Uuid session = base::Uuid::random();
  for (const Case& k : cases) {
    SCOPED_TRACE(k.page ? std::to_string(*k.page) : "absent");
    f.onActor([&] { f.desk->focus(c.client, session, std::nullopt, k.page); });
    EXPECT_EQ(c.client->chatPage(), k.stored);
    EXPECT_EQ(c.client->focus(), session);
  }
}

TEST(ClientDesk, PresenceStoresAttentionOnlyWhileActive) {
  DeskFixture f;
  auto c = f.authenticated();
  const auto presence = [&](bool active, std::optional<bool> attentive) {
    f.onActor([&] { f.desk->setPresence(active, attentive, *c.client); });
  };
  presence(false, true);
  EXPECT_EQ((std::pair{c.client->isActive(), c.client->attentive()}), (std::pair{false, std::optional(false)}));
  presence(true, true);
  EXPECT_EQ(c.client->attentive(), true);
  presence(true, std::nullopt);
  EXPECT_EQ(c.client->attentive(), std::nullopt);
}

TEST(ClientDesk, QuickPathAnswersPingWithoutTheActor) {
  DeskFixture f;
  auto c = f.connect();
  EXPECT_TRUE(f.desk->receiveQuickly(ClientMessage::Ping{}, *c.client));
  EXPECT_FALSE(f.desk->receiveQuickly(ClientMessage::Auth{"x"}, *c.client));
  EXPECT_EQ(c.socket->types(), std::vector<std::string>{"pong"});
  EXPECT_TRUE(c.client->pings());
  // Keys for a terminal the registry does not list go on to the actor's dispatch table,
  // unanswered by the desk.
  auto owner = f.authenticated();
  const ClientMessage keys = ClientMessage::TerminalInput{base::Uuid::random(), "ls\r"};
  EXPECT_FALSE(f.desk->receiveQuickly(keys, *owner.client));
  f.receive(owner, keys);
  EXPECT_EQ(f.dispatched, std::vector<std::string>{std::string(keys.type())});
  EXPECT_EQ(owner.socket->types(), (std::vector<std::string>{"hello", "state", "net"}));
}

TEST(ClientDesk, TheTickClosesClientsThatNeverAuthenticatedOrFellSilent) {
  DeskFixture f;
  auto stranger = f.connect();
  auto quiet = f.authenticated();   // never pings: never closed for silence
  auto pinger = f.authenticated();
  EXPECT_TRUE(f.desk->receiveQuickly(ClientMessage::Ping{}, *pinger.client));
  auto tick = [&] { f.onActor([&] { f.desk->closeDeadClients(); }); };
  f.clock.advance(std::chrono::seconds(10));
  tick();
  EXPECT_FALSE(stranger.socket->closed());  // exactly 10 s is still allowed
  f.clock.advance(std::chrono::milliseconds(1));
  tick();
  EXPECT_TRUE(stranger.socket->closed());
  pinger.client->noteReceived();
  f.clock.advance(std::chrono::seconds(90));
  tick();
  EXPECT_FALSE(pinger.socket->closed());  // exactly 90 s since it was last heard
  f.clock.advance(std::chrono::milliseconds(1));
  tick();
  EXPECT_TRUE(pinger.socket->closed());
  EXPECT_FALSE(quiet.socket->closed());
}

TEST(ClientDesk, DisconnectForgetsTheClientAndEndsItsWork) {
  DeskFixture f;
  auto c = f.authenticated();
  int unsubscribed = 0;
  f.onActor([&] { f.clients.state(c.client->id())->noteSubscribed([&] { ++unsubscribed; }); });
  base::blocking(f.executor, f.desk->disconnect(c.client));
  EXPECT_EQ(unsubscribed, 1);
  EXPECT_EQ(f.left, std::vector<base::Uuid>{c.client->id()});
  EXPECT_EQ(base::blocking(f.executor, [&] { return f.clients.count(); }), 0u);
}

}  // namespace VARNEL_UNITY_ID
}  // namespace varnel::kit
