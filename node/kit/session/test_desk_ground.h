#pragma once
// DeskGround: what the tests of a desk over the sessions hub stand on: a temporary folder
// with a "work" folder in it, a manual clock, a TestHub made over the folder, and the
// connected clients. The desk, its Services and what else it needs stay in each test.
// Test support only.
//
//   testing::DeskGround ground{"varnel-polish"};
//   const base::Uuid session = ground.addWorkspace();
//   testing::DeskGround::Connected c = ground.connect();
//   auto desk = PolishDesk::create({.executor = ground.sessions.executor, ...});
//   ...
//   ground.sessions.end([&] {   // on the hub's actor
//     ground.closeClients();
//     desk.reset();
//   });
//
// Thread safety: as TestHub: make it and end it on the test's thread.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "base/async/blocking.h"
#include "base/async/clock.h"
#include "base/testing/temp_folder.h"
#include "base/uuid.h"
#include "node/kit/client/client_connection.h"
#include "node/kit/client/client_hub.h"
#include "node/kit/client/recording_socket_testing.h"
#include "node/kit/session/test_hub.h"

namespace varnel::kit::testing {

class DeskGround {
 public:
  using Environment = std::map<std::string, std::string>;

  // A folder named after `name`; the hub's environment is `environment` of that folder, and
  // `adjust` changes the hub's Services of that folder (an agent program, say).
  using Adjust = std::function<void(SessionHub::Services&, const std::filesystem::path&)>;
  explicit DeskGround(const char* name,
                      const std::function<Environment(const std::filesystem::path&)>& environment = {},
                      const Adjust& adjust = {})
      : folder(name),
        sessions(clock, folder.path(), environment ? environment(folder.path()) : Environment{}) {
    std::filesystem::create_directories(folder.path() / "work");
    sessions.make([&](SessionHub::Services& services) {
      if (adjust) adjust(services, folder.path());
    });
  }

  // Opens the folder's "work" as a workspace; its one session.
  base::Uuid addWorkspace() {
    const auto refused = base::blocking(
        sessions.executor,
        sessions.hub->addWorkspace((folder.path() / "work").string(), std::nullopt));
    EXPECT_EQ(refused, std::nullopt);
    return base::blocking(sessions.executor, [&] {
      return sessions.hub->list().workspaces.at(0).sessions.at(0).id;
    });
  }

  struct Connected {
    std::shared_ptr<RecordingSocket> socket;
    std::shared_ptr<ClientConnection> client;
  };
  // A client whose frames are collected, connected to `clients`.
  Connected connect(ClientOrigin origin = {.onThisPC = true}) {
    auto socket = std::make_shared<RecordingSocket>();
    auto client = ClientConnection::create(socket, origin, clock);
    base::blocking(sessions.executor, [&] { clients.connect(client); });
    return {socket, client};
  }

  // Closes every connected client's state; on the hub's actor (inside `sessions.end`).
  void closeClients() {
    for (const auto& [id, client] : clients.all())
      if (auto* state = clients.state(id)) state->close();
  }

  test_support::TempFolder folder;
  base::ManualClock clock;
  TestHub sessions;
  ClientHub clients;
};

}  // namespace varnel::kit::testing
