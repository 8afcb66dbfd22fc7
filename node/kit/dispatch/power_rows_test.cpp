// The power rows through the clients' desk on a real node actor with a temporary data
// folder and no power operations (the inert stand-in); frames are collected.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/async/blocking.h"
#include "base/testing/eventually.h"
#include "node/kit/client/recording_socket_testing.h"
#include "node/kit/net/test_window.h"
#include "node/kit/node/node.h"
#include "node/kit/node/test_folder.h"
#include "node/kit/books/books_desk.h"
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
  std::shared_ptr<Node> node;
  std::shared_ptr<testing::RecordingSocket> socket = std::make_shared<testing::RecordingSocket>();
  std::shared_ptr<ClientConnection> client;

  explicit PowerFixture(ClientOrigin origin, Node::Configuration configuration = {}) {
    node = Node::create({folder.path() / "data", folder.path() / "settings", folder.path() / "projects"},
                        configuration, clock, pool, platform::LogLines{});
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

// A machine the device network lists is named by the network's record when its wake data is
// not known yet (a wake that named every machine "그 기기" told the person nothing).
TEST(PowerRows, AWakeNamesTheMachineTheNetworkLists) {
  testing::TestFolder files;
  const std::filesystem::path helper = files.path() / "varnel-net";
  Node::Configuration configuration;
  configuration.netHelperPath = helper.string();
  PowerFixture f({.onThisPC = true}, configuration);
  // A member PC (the membership file) whose `join` is ready at once with a stand-in window.
  std::filesystem::create_directories(f.folder.path() / "data" / "net");
  std::ofstream(f.folder.path() / "data" / "net" / "control.json") << R"({"controlURL":"http://127.0.0.1:9"})";
  testing::TestWindow window(f.node->mark().secret(), [](const testing::TestWindow::Seen& seen, http::Socket& socket) {
    if (seen.target == "/status")
      testing::TestWindow::answer(socket, 200, {{"Content-Type", "application/json"}},
                                  R"({"id":"id-a","hostname":"varnel-a","peers":[{"id":"id-b","hostname":"서재 PC","online":true}]})");
    else
      testing::TestWindow::answer(socket, 404, {{"Content-Type", "text/plain; charset=utf-8"}}, "없는 경로예요");
  });
  std::ofstream(helper) << window.readyJoinScript();
  std::filesystem::permissions(helper, std::filesystem::perms::owner_all);
  base::blocking(f.node->executor(), f.node->start(0));
  ASSERT_TRUE(test_support::eventually([&] { return f.node->net().current().machineName("id-b").has_value(); }));

  f.receive(ClientMessage::Power{PowerCommand{PowerCommand::Wake{"id-b"}}});
  f.receive(ClientMessage::Power{PowerCommand{PowerCommand::Wake{"id-unlisted"}}});
  EXPECT_EQ(f.errors(), (std::vector<std::string>{
                            "서재 PC의 랜카드 주소를 아직 몰라요. 그 PC가 켜져 있을 때 이 PC와 한 번 이어져야 해요.",
                            "그 기기의 랜카드 주소를 아직 몰라요. 그 PC가 켜져 있을 때 이 PC와 한 번 이어져야 해요."}));
}

}  // namespace VARNEL_UNITY_ID
}  // namespace varnel::kit
