// The session rows through Node::receive on a real node actor with a temporary data folder;
// frames are collected instead of written to a socket.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "base/async/blocking.h"
#include "node/kit/client/recording_socket_testing.h"
#include "node/kit/node/node.h"
#include "node/kit/node/test_folder.h"
#include "node/wire/message/client_message.h"
#include "node/wire/node/session_key.h"

namespace varnel::kit {
namespace VARNEL_UNITY_ID {

namespace fs = std::filesystem;
using wire::ClientMessage;
using wire::ServerMessage;

struct SessionRowsFixture {
  testing::TestFolder folder;
  base::ManualClock clock;
  base::BlockingPool pool{clock};
  NodeOwner node;
  std::shared_ptr<testing::RecordingSocket> socket = std::make_shared<testing::RecordingSocket>();
  std::shared_ptr<ClientConnection> client;

  SessionRowsFixture() {
    fs::create_directories(folder.path() / "work");
    node = Node::create(
        {folder.path() / "data", folder.path() / "settings", folder.path() / "projects"}, {},
        clock, pool, platform::LogLines{});
    client = ClientConnection::create(socket, {.onThisPC = true}, clock);
    base::blocking(node->executor(), node->areas().clientDesk.connect(client));
    receive(ClientMessage::Auth{node->areas().pairing.issueAppToken("테스트", "e2e-rows").value().token});
  }
  ~SessionRowsFixture() { base::blocking(node->executor(), node->stop()); }

  void receive(ClientMessage message) {
    base::blocking(node->executor(), node->areas().clientDesk.receive(std::move(message), client));
  }
  core::WorkspaceSession firstSession() {
    return base::blocking(node->executor(),
                          [this] { return node->areas().sessions.list().workspaces.at(0).sessions.at(0); });
  }
  std::string file(const char* name) const {
    std::ifstream in(folder.path() / "data" / name);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
  }
};

// A session that leaves the node, closed alone or with its workspace, keeps the name it was
// given under its agent session (which lives on outside the node) and loses its hidden mark.
TEST(SessionRows, ASessionLeavingTheNodeKeepsItsNameAndDropsItsHiddenMark) {
  const struct {
    const char* name;
    std::function<ClientMessage(const base::Uuid& session, const base::Uuid& workspace)> leave;
  } cases[] = {
      {"closing the session",
       [](const base::Uuid& session, const base::Uuid&) -> ClientMessage {
         return ClientMessage::CloseSession{.session = session};
       }},
      {"removing its workspace",
       [](const base::Uuid&, const base::Uuid& workspace) -> ClientMessage {
         return ClientMessage::RemoveWorkspace{.workspace = workspace};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionRowsFixture f;
    f.receive(ClientMessage::AddWorkspace{.path = (f.folder.path() / "work").string()});
    const base::Uuid workspace = base::blocking(
        f.node->executor(), [&] { return f.node->areas().sessions.list().workspaces.at(0).id; });
    const base::Uuid id = f.firstSession().id;
    f.receive(ClientMessage::RenameSession{.session = id, .title = "밤 빌드"});
    const std::string key = wire::SessionKey::session(id);
    f.receive(ClientMessage::HideSession{key});
    ASSERT_NE(f.file("session-visibility.json").find(key), std::string::npos);
    const core::WorkspaceSession session = f.firstSession();
    ClientMessage leave = c.leave(id, workspace);
    f.receive(std::move(leave));
    EXPECT_TRUE(base::blocking(f.node->executor(),
                               [&] { return f.node->areas().sessions.list().session(id) == std::nullopt; }));
    EXPECT_EQ(f.file("session-visibility.json").find(key), std::string::npos)
        << f.file("session-visibility.json");
    EXPECT_NE(f.file("session-names.json").find("\"" + session.claudeSessionID.lowerText() +
                                                "\": \"밤 빌드\""),
              std::string::npos)
        << f.file("session-names.json");
  }
}

}  // namespace
}  // namespace varnel::kit
