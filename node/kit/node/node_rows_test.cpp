// The client rows that need a whole node, each on a real node actor with a temporary data
// folder; frames are collected instead of written to a socket. Each case checks what the
// node's composition joins, which no area holds alone: a row reading another area's state
// (the shells row and the books' settings, the control check's row and the owners it
// tells), the sessions hub's closing carried into the outside sessions' names and hidden
// marks and the books' mutes, and the prompts' card reaching the owner state the node puts
// together. What one area does alone is tested in its own folder on stand-ins.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <ranges>
#include <sstream>

#include "base/async/blocking.h"
#include "base/testing/eventually.h"
#include "node/core/transcript/transcript_parser.h"
#include "node/kit/books/books_desk.h"
#include "node/kit/client/client_texts.h"
#include "node/kit/client/recording_socket_testing.h"
#include "node/kit/controls/controls_test_support.h"
#include "node/kit/net/net_child.h"
#include "node/kit/node/node.h"
#include "node/kit/node/test_probe.h"
#include "node/kit/testing/test_folder.h"
#include "node/kit/prompt/session_prompts.h"
#include "node/wire/message/client_message.h"
#include "node/wire/state/session_key.h"
#include "node/wire/state/wire_node_settings.h"
#include "node/wire/state/wire_state.h"
#include "node/kit/client/client_desk.h"

namespace varnel::kit {
namespace VARNEL_UNITY_ID {

namespace fs = std::filesystem;
using wire::ClientMessage;
using wire::ServerMessage;

ServerMessage lastOf(const testing::RecordingSocket& socket, std::string_view type) {
  const auto frames = socket.frames();
  for (auto frame = frames.rbegin(); frame != frames.rend(); ++frame) {
    ServerMessage message = ServerMessage::decode(*frame).value();
    if (message.type() == type) return message;
  }
  ADD_FAILURE() << "no " << type;
  return ServerMessage::decode(frames.back()).value();
}

// A real node actor with a temporary data folder.
struct BooksFixture {
  testing::TestFolder folder;
  base::ManualClock clock;
  base::BlockingPool pool{clock};
  NodeOwner node = make();

  NodeOwner make() {
    return Node::create(
        {folder.path() / "data", folder.path() / "settings", folder.path() / "projects"},
        configuration(), clock, pool, platform::LogLines{});
  }
  // No agent is found: nothing is launched.
  Node::Configuration configuration() const {
    Node::Configuration out;
    out.claudePath = (folder.path() / "no-claude").string();
    return out;
  }
  struct Connected {
    std::shared_ptr<testing::RecordingSocket> socket;
    std::shared_ptr<ClientConnection> client;
  };
  Connected authenticated(ClientOrigin origin = {.onThisPC = true}) {
    auto socket = std::make_shared<testing::RecordingSocket>();
    auto client = ClientConnection::create(socket, origin, clock);
    base::blocking(node->executor(), node->areas().clientDesk.connect(client));
    Connected c{socket, client};
    receive(c, ClientMessage::Auth{node->areas().pairing.issueAppToken("테스트", "e2e-" + std::to_string(++apps)).value().token});
    return c;
  }
  // Each client logs in with an app of its own: a second token for one app revokes the first.
  int apps = 0;
  void receive(const Connected& c, ClientMessage message) {
    base::blocking(node->executor(), node->areas().clientDesk.receive(std::move(message), c.client));
  }
  std::string file(const char* name) const {
    std::ifstream in(folder.path() / "data" / name);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
  }
  ~BooksFixture() { base::blocking(node->executor(), node->stop()); }
};

// A node that finds no varnel-net (none configured, none in VARNEL_NET_PATH, beside the
// program or in its build tree) answers a control check to every owner with the helper's absence.
TEST(ClientRows, AControlCheckTellsTheOwnersTheNetworkHelperIsMissing) {
  BooksFixture f;
  auto asking = f.authenticated();
  auto other = f.authenticated();
  f.receive(asking, ClientMessage::CheckControl{.keep = true});
  for (const auto* c : {&asking, &other}) {
    const ServerMessage sent = lastOf(*c->socket, "controlCheck");
    ASSERT_TRUE(sent.as<ServerMessage::ControlCheck>());
    const auto check = sent.as<ServerMessage::ControlCheck>()->check;
    EXPECT_FALSE(check.running);
    EXPECT_FALSE(check.keeping);
    EXPECT_FALSE(check.report);
    EXPECT_EQ(check.error, std::string(NetChild::kHelperMissing));
  }
}

// The rows that open shells read the desk's setting: once it forbids them they are
// refused, in a workspace or in none.
TEST(BooksRows, ShellsAreRefusedOnceTheSettingsForbidThem) {
  BooksFixture f;
  auto asking = f.authenticated();
  wire::WireNodeSettingsChange change;
  change.allowShells = false;
  f.receive(asking, ClientMessage::SetNodeSettings{change});
  for (ClientMessage open : {ClientMessage{ClientMessage::OpenShell{base::Uuid::random()}},
                             ClientMessage{ClientMessage::OpenMachineShell{}}}) {
    SCOPED_TRACE(open.type());
    const std::size_t before = asking.socket->frames().size();
    f.receive(asking, open);
    ASSERT_GT(asking.socket->frames().size(), before);
    EXPECT_EQ(lastOf(*asking.socket, "error").as<ServerMessage::Error>()->message,
              ClientText::shellsOff);
  }
  EXPECT_TRUE(base::blocking(f.node->executor(), [&] { return f.node->areas().sessions.shells().empty(); }));
}

TEST(BooksRows, MutesAreSavedPublishedAndFollowTheirSessions) {
  enum class Closing { Session, Workspace };
  for (const Closing closing : {Closing::Session, Closing::Workspace}) {
    SCOPED_TRACE(closing == Closing::Session ? "session closed" : "workspace removed");
    BooksFixture f;
    fs::create_directories(f.folder.path() / "work");
    base::blocking(f.node->executor(), f.node->start(0));
    auto adding = f.node->areas().sessions.addWorkspace((f.folder.path() / "work").string(), std::nullopt);
    ASSERT_EQ(base::blocking(f.node->executor(), std::move(adding)), std::nullopt);
    const auto [workspace, entry] = base::blocking(f.node->executor(), [&] {
      const core::Workspace& listed = f.node->areas().sessions.list().workspaces.at(0);
      return std::pair(listed.id, listed.sessions.at(0));
    });
    auto c = f.authenticated();
    const std::string key = wire::SessionKey::session(entry.id);
    const std::string outside = wire::SessionKey::external(entry.claudeSessionID);
    const std::string other = wire::SessionKey::session(base::Uuid::random());
    std::string lower = key;
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    f.receive(c, ClientMessage::MuteSession{other});
    f.receive(c, ClientMessage::MuteSession{lower});
    // The state goes out after the mute is on disk, on its way when the handler returns.
    const std::vector<std::string> expected{other, key};
    ASSERT_TRUE(test_support::eventually([&] {
      for (const auto& frame : c.socket->frames() | std::views::reverse) {
        const ServerMessage message = ServerMessage::decode(frame).value();
        if (message.type() == "state") return message.as<ServerMessage::State>()->state.muted == expected;
      }
      return false;
    }));
    EXPECT_NE(f.file("session-notify.json").find(key), std::string::npos);
    f.receive(c, ClientMessage::MuteSession{"no key"});
    EXPECT_EQ(lastOf(*c.socket, "error").as<ServerMessage::Error>()->message,
              std::string(SessionMutes::kBadKey) + "no key");
    const std::string guest = base::Uuid::random().lowerText();
    base::blocking(f.node->executor(),
                   [&] { f.node->areas().books.keeping().books.mutes.guests[guest] = {key}; });

    if (closing == Closing::Session) f.receive(c, ClientMessage::CloseSession{entry.id, true});
    else f.receive(c, ClientMessage::RemoveWorkspace{workspace, true});
    // The closed session lives on as an outside session: the owner's mute moves to its key,
    // at the same place, and the guests' mutes end with it.
    const auto mutes = [&] {
      return base::blocking(f.node->executor(), [&] { return f.node->areas().books.keeping().books.mutes; });
    };
    ASSERT_TRUE(test_support::eventually([&] {
      return mutes().muted == std::vector<std::string>{other, outside} &&
             f.file("session-notify.json").find(outside) != std::string::npos;
    }));
    EXPECT_TRUE(mutes().guests.empty());
    EXPECT_EQ(f.file("session-notify.json").find(key), std::string::npos);
    // The tick removes no mute: neither a moved one nor one of a session never listed.
    for (int i = 0; i < 3; ++i) base::blocking(f.node->executor(), [&] { f.node->tick(); });
    EXPECT_EQ(mutes().muted, (std::vector<std::string>{other, outside}));
  }
}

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


// A card for a prompt open on the agent's screen makes the session await permission in the
// session list, as a hook's card does; taken down, the session is idle again. The card is
// the prompts' and the list the node's state: the node joins them.
class SessionListOnNode : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(folder.path() / "work");
    NodeFolders folders{folder.path() / "data", folder.path() / "settings", folder.path() / "p"};
    fs::create_directories(folders.settingsDirectory);
    Node::Configuration configuration;
    configuration.claudePath = (folder.path() / "no-claude").string();  // nothing is launched
    node = Node::create(folders, configuration, clock, pool, platform::LogLines{});
    auto adding = node->areas().sessions.addWorkspace((folder.path() / "work").string(), std::nullopt);
    ASSERT_EQ(base::blocking(node->executor(), std::move(adding)), std::nullopt);
    session = base::blocking(node->executor(), [&] {
      return node->areas().sessions.list().workspaces.at(0).sessions.at(0).id;
    });
    // Nothing is launched (no agent): a stand-in takes the agent's place.
    base::blocking(node->executor(), [&] {
      ASSERT_NE(node->areas().sessions.host(session), nullptr);
      SessionHost& host = *node->areas().sessions.host(session);
      host.setStandIn(SessionHost::StandIn{controls_test::suggestionScreen(), keys});
      host.processStarted(node->areas().controls.now());
      host.apply(core::StatusLineInfo{.modelID = "claude-sonnet-4-5"});
    });
  }
  void TearDown() override { base::blocking(node->executor(), node->stop()); }
  template <typename F>
  void onHost(F change) {
    base::blocking(node->executor(), [&] { change(*node->areas().sessions.host(session)); });
  }

  testing::TestFolder folder;
  base::SystemClock clock;
  base::BlockingPool pool{clock};
  NodeOwner node;
  base::Uuid session;
  std::shared_ptr<controls_test::KeyRecorder> keys = std::make_shared<controls_test::KeyRecorder>();
};

TEST_F(SessionListOnNode, AnOpenTerminalCardAwaitsPermission) {
  const auto display = [&] {
    return base::blocking(node->executor(),
                          [&] { return NodeProbe::state(*node).workspaces.at(0).sessions.at(0).display; });
  };
  ASSERT_EQ(display().state, wire::WireDisplay::State::Idle);
  onHost([&](SessionHost& host) {
    node->areas().prompts.part(host.id).terminalPrompt.card =
        core::TerminalCard{base::Uuid::random(), {}, node->areas().controls.now()};
  });
  EXPECT_EQ(display(), (wire::WireDisplay{.state = wire::WireDisplay::State::AwaitingPermission, .count = 1}));
  onHost([&](SessionHost& host) { node->areas().prompts.part(host.id).terminalPrompt.card.reset(); });
  EXPECT_EQ(display().state, wire::WireDisplay::State::Idle);
}

}  // namespace VARNEL_UNITY_ID
}  // namespace varnel::kit
