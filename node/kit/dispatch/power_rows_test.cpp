// The power desk over the parts the node gives it, each real: the PC's power operations as
// a PC without any has them (the inert stand-in), the books desk that saves its settings,
// the wake book of other PCs and, for the names of machines, the device network's
// supervisor with a scripted helper. Frames are collected instead of written to a socket.
// (The desk's own rules over stand-ins: node/kit/power.)
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/async/blocking.h"
#include "base/testing/eventually.h"
#include "node/core/power/power_hub.h"
#include "node/core/power/wake_book.h"
#include "node/kit/books/test_books.h"
#include "node/kit/client/recording_socket_testing.h"
#include "node/kit/client/test_messages.h"
#include "node/kit/net/mesh_mark.h"
#include "node/kit/net/net_supervisor.h"
#include "node/kit/net/test_window.h"
#include "node/kit/testing/test_folder.h"
#include "node/kit/power/power_desk.h"
#include "node/kit/session/test_hub.h"
#include "node/wire/message/server_message.h"

namespace varnel::kit {
namespace VARNEL_UNITY_ID {

namespace fs = std::filesystem;
using wire::PowerCommand;
using wire::ServerMessage;

struct PowerFixture {
  testing::TestFolder folder;
  base::ManualClock clock;
  testing::TestHub sessions{clock, folder.path()};
  ClientHub clients;
  testing::TestBooks books{sessions, clients, clock};
  std::shared_ptr<BooksDesk> booksDesk;
  std::shared_ptr<core::PowerHub> hub = std::make_shared<core::PowerHub>(core::PowerSystem::inert(), clock);
  std::unique_ptr<core::WakeBook> wakeBook =
      core::WakeBook::load(folder.path() / "data" / "peers-wake.json", {}, clock.wallNow());
  const MeshMark mark;
  // The device network, when a case runs one; the desk asks it for the names of machines.
  std::shared_ptr<NetSupervisor> net;
  std::shared_ptr<PowerDesk> desk;
  std::vector<std::shared_ptr<testing::RecordingSocket>> sockets;

  PowerFixture() {
    fs::create_directories(folder.path() / "data");
    sessions.make();
    booksDesk = books.make();
    desk = PowerDesk::create(PowerDesk::Services{
        .executor = sessions.executor,
        .pool = sessions.pool,
        .clock = clock,
        .hub = hub,
        .dataFolder = folder.path() / "data",
        .settings = [this]() -> const NodeSettings& { return booksDesk->settings(); },
        .changeSettings =
            [this](std::function<void(NodeSettings&)> edit) {
              return booksDesk->changePowerSettings(std::move(edit));
            },
        .nodeName = [] { return std::string("우리집"); },
        .machineName = [this](const std::string& machine) -> std::optional<std::string> {
          return net ? net->current().machineName(machine) : std::nullopt;
        },
        .wakeBook = wakeBook.get(),
        .anySessionWorking = [] { return false; },
        .publish = [this] { sessions.schedule->markState(); }});
  }
  ~PowerFixture() {
    if (net) {
      base::blocking(net->executor(), net->stop());
      net.reset();
    }
    sessions.end([&] {
      desk.reset();
      booksDesk.reset();
    });
  }

  std::shared_ptr<ClientConnection> client(ClientOrigin origin) {
    sockets.push_back(std::make_shared<testing::RecordingSocket>());
    return ClientConnection::create(sockets.back(), origin, clock);
  }
  void command(PowerCommand command, const std::shared_ptr<ClientConnection>& client) {
    base::blocking(sessions.executor, [&] { desk->command(command, client); });
  }
  std::vector<std::string> errors(std::size_t socket = 0) const {
    return testing::errorTexts(*sockets.at(socket));
  }
};

TEST(PowerArea, CommandsReachThePowerOperationsAndTheBooks) {
  PowerFixture f;
  auto local = f.client({.onThisPC = true});
  f.command(PowerCommand{PowerCommand::Sleep{}}, local);
  EXPECT_EQ(f.errors(), std::vector<std::string>{"이 PC에서는 잠자기를 할 수 없어요"});

  f.command(PowerCommand{PowerCommand::KeepAwake{wire::WirePower::KeepAwake::Always}}, local);
  EXPECT_TRUE(test_support::eventually([&] {
    return base::blocking(f.sessions.executor, [&] {
      return f.booksDesk->settings().keepAwake == KeepAwake::Always;
    });
  }));
  // Saved: a new books desk on the folder (the node's next start) reads it.
  EXPECT_EQ(base::blocking(f.sessions.executor,
                           [&] { return f.books.make()->settings().keepAwake; }),
            KeepAwake::Always);
  const wire::WirePower power = base::blocking(f.sessions.executor, [&] { return f.desk->makePower(); });
  EXPECT_EQ(power.keepAwake, wire::WirePower::KeepAwake::Always);
  EXPECT_FALSE(power.setup);  // no setup where the PC has no power operations
}

TEST(PowerArea, AnotherPCMayNotChangeThePowerSettings) {
  PowerFixture f;
  auto other = f.client({.peer = MeshPeer{"pc-2", "회사"}});
  f.command(PowerCommand{PowerCommand::AllowRemote{false}}, other);
  EXPECT_EQ(f.errors(), std::vector<std::string>{"전원 설정은 그 PC에 직접 붙은 화면에서만 바꿀 수 있어요"});
  EXPECT_TRUE(base::blocking(f.sessions.executor,
                             [&] { return f.booksDesk->settings().allowRemotePower; }));
}

// A machine the device network lists is named by the network's record when its wake data is
// not known yet (a wake that named every machine "그 기기" told the person nothing).
TEST(PowerArea, AWakeNamesTheMachineTheNetworkLists) {
  PowerFixture f;
  const fs::path helper = f.folder.path() / "varnel-net";
  // A member PC (the membership file) whose `join` is ready at once with a stand-in window.
  fs::create_directories(f.folder.path() / "data" / "net");
  std::ofstream(f.folder.path() / "data" / "net" / "control.json") << R"({"controlURL":"http://127.0.0.1:9"})";
  testing::TestWindow window(f.mark.secret(), [](const testing::TestWindow::Seen& seen, http::Socket& socket) {
    if (seen.target == "/status")
      testing::TestWindow::answer(socket, 200, {{"Content-Type", "application/json"}},
                                  R"({"id":"id-a","hostname":"varnel-a","peers":[{"id":"id-b","hostname":"서재 PC","online":true}]})");
    else
      testing::TestWindow::answer(socket, 404, {{"Content-Type", "text/plain; charset=utf-8"}}, "없는 경로예요");
  });
  std::ofstream(helper) << window.readyJoinScript();
  fs::permissions(helper, fs::perms::owner_all);
  f.net = NetSupervisor::create(NetSupervisor::Services{
      .clock = f.clock,
      .pool = f.sessions.pool,
      .log = platform::LogLines{},
      .children = {.spawner = *f.sessions.spawner, .reactor = *f.sessions.reactor, .log = {}},
      .mark = f.mark,
      .dataDirectory = f.folder.path() / "data",
      .hostname = "varnel-1f0c2b3a",
      .environment = {{"PATH", "/usr/bin:/bin"}},
      .locateHelper = [helper]() -> std::optional<std::string> { return helper.string(); },
      .allowsIncomingPorts = nullptr,
      .deliver = [](const wire::WireNet&) {},
      .account = {},
      .wakeBook = f.wakeBook.get(),
      .localLAN = [hub = f.hub] { return hub->lan(); }});
  base::blocking(f.net->executor(), f.net->start(0));
  ASSERT_TRUE(test_support::eventually([&] { return f.net->current().machineName("id-b").has_value(); }));

  auto local = f.client({.onThisPC = true});
  f.command(PowerCommand{PowerCommand::Wake{"id-b"}}, local);
  f.command(PowerCommand{PowerCommand::Wake{"id-unlisted"}}, local);
  EXPECT_EQ(f.errors(), (std::vector<std::string>{
                            "서재 PC의 랜카드 주소를 아직 몰라요. 그 PC가 켜져 있을 때 이 PC와 한 번 이어져야 해요.",
                            "그 기기의 랜카드 주소를 아직 몰라요. 그 PC가 켜져 있을 때 이 PC와 한 번 이어져야 해요."}));
}

}  // namespace VARNEL_UNITY_ID
}  // namespace varnel::kit
