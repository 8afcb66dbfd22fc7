// The power rows through the clients' desk on a real node actor with a temporary data
// folder and no power operations (the inert stand-in); frames are collected.
#include <gtest/gtest.h>

#include "base/async/blocking.h"
#include "base/testing/eventually.h"
#include "node/kit/client/recording_socket_testing.h"
#include "node/kit/node/node.h"
#include "node/kit/node/test_folder.h"
#include "node/kit/settings/books_desk.h"
#include "node/wire/message/client_message.h"

namespace varnel::kit {
namespace VARNEL_UNITY_ID {

using wire::ClientMessage;
using wire::PowerCommand;
using wire::ServerMessage;

struct PowerFixture {
  testing::TestFolder folder;
  base::ManualClock clock;
  base::BlockingPool pool{clock};
  std::shared_ptr<Node> node = Node::create(
      {folder.path() / "data", folder.path() / "settings", folder.path() / "projects"}, {}, clock,
      pool, platform::LogLines{});
  std::shared_ptr<testing::RecordingSocket> socket = std::make_shared<testing::RecordingSocket>();
  std::shared_ptr<ClientConnection> client;

  explicit PowerFixture(ClientOrigin origin) {
    client = ClientConnection::create(socket, origin, clock);
    base::blocking(node->executor(), node->clientDesk().connect(client));
    receive(ClientMessage::Auth{node->pairing().issueAppToken("테스트", "e2e").value().token});
  }
  ~PowerFixture() { base::blocking(node->executor(), node->stop()); }
  void receive(ClientMessage message) {
    base::blocking(node->executor(), node->clientDesk().receive(std::move(message), client));
  }
  std::vector<std::string> errors() const {
    std::vector<std::string> out;
    for (const auto& frame : socket->frames())
      if (auto message = ServerMessage::decode(frame); message.isOk())
        if (const auto* error = message.value().as<ServerMessage::Error>()) out.push_back(error->message);
    return out;
  }
};

TEST(PowerRows, CommandsReachThePowerArea) {
  PowerFixture f({.onThisPC = true});
  f.receive(ClientMessage::Power{PowerCommand{PowerCommand::Sleep{}}});
  EXPECT_EQ(f.errors(), std::vector<std::string>{"이 PC에서는 잠자기를 할 수 없어요"});

  f.receive(ClientMessage::Power{PowerCommand{PowerCommand::KeepAwake{wire::WirePower::KeepAwake::Always}}});
  EXPECT_TRUE(test_support::eventually([&] {
    return base::blocking(f.node->executor(), [&] {
      return f.node->books().keeping().books.settings.settings().keepAwake == KeepAwake::Always;
    });
  }));
  auto state = base::blocking(f.node->executor(), [&] { return f.node->makeState(); });
  ASSERT_TRUE(state.power);
  EXPECT_EQ(state.power->keepAwake, wire::WirePower::KeepAwake::Always);
  EXPECT_FALSE(state.power->setup);  // no setup where the PC has no power operations
}

TEST(PowerRows, AnotherPCMayNotChangeThePowerSettings) {
  PowerFixture f({.peer = MeshPeer{"pc-2", "회사"}});
  f.receive(ClientMessage::Power{PowerCommand{PowerCommand::AllowRemote{false}}});
  EXPECT_EQ(f.errors(), std::vector<std::string>{"전원 설정은 그 PC에 직접 붙은 화면에서만 바꿀 수 있어요"});
}

}  // namespace VARNEL_UNITY_ID
}  // namespace varnel::kit
