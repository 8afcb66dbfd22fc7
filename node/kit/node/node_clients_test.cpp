// The clients' desk as the node composes it, on a real node actor with a temporary data
// folder: what the hello announces and the network record and control check the node's
// areas give it, and the dispatch rows that reach other areas (settings, rename, the
// publish delay, workspaces). These need a whole node: each checks what the node's areas give
// the desk through its views (the hello's roots, font and screen names, the forwarded ports,
// the network record, the control check, the session groups) or a row that reaches another
// area, joined only by the node. The desk alone is tested in node/kit/client on stand-ins,
// its links over real areas in node/kit/dispatch. Frames are collected instead of written to
// a socket.
#include <gtest/gtest.h>

#include <algorithm>

#include <sys/stat.h>

#include <fstream>

#include "base/async/blocking.h"
#include "base/testing/eventually.h"
#include "node/core/fonts/font_test_bytes.h"
#include "node/kit/client/client_texts.h"
#include "node/kit/client/recording_socket_testing.h"
#include "node/kit/client/test_messages.h"
#include "node/kit/client/client_hub.h"
#include "node/kit/node/node.h"
#include "node/kit/node/test_probe.h"
#include "node/kit/testing/test_folder.h"
#include "node/wire/vocabulary/connection_texts.h"
#include "node/kit/books/books_desk.h"
#include "node/wire/message/client_message.h"
#include "node/wire/state/wire_node_settings.h"
#include "node/kit/client/client_desk.h"
#include "node/kit/remote/remote_desk.h"

namespace varnel::kit {
namespace VARNEL_UNITY_ID {

using wire::ClientMessage;
using wire::ServerMessage;

struct ClientsFixture {
  testing::TestFolder folder;
  base::ManualClock clock;
  base::BlockingPool pool{clock};
  NodeOwner node;

  explicit ClientsFixture(Node::Configuration configuration = {})
      : node(Node::create({folder.path() / "data", folder.path() / "settings", folder.path() / "projects"},
                          std::move(configuration), clock, pool, platform::LogLines{})) {}

  struct Connected {
    std::shared_ptr<testing::RecordingSocket> socket;
    std::shared_ptr<ClientConnection> client;
  };
  Connected connect(ClientOrigin origin = {.onThisPC = true}) {
    auto socket = std::make_shared<testing::RecordingSocket>();
    auto client = ClientConnection::create(socket, origin, clock);
    base::blocking(node->executor(), node->areas().clientDesk.connect(client));
    return {socket, client};
  }
  void receive(const Connected& c, ClientMessage message) {
    base::blocking(node->executor(), node->areas().clientDesk.receive(std::move(message), c.client));
  }
  // A token of an app of its own each time: a second token for the same app would revoke
  // the first and close its client.
  std::string token() {
    return node->areas().pairing.issueAppToken("테스트", "e2e-" + std::to_string(++apps)).value().token;
  }
  int apps = 0;
  // Logged in, and its first session groups state (signed out here) arrived: what the
  // client hears next is an answer to what the test sends.
  Connected authenticated() {
    Connected c = connect();
    signIn(c, token());
    return c;
  }
  // "auth", then the wait for the account's session groups, which come from their own
  // executor: after them the client's frames come in the order the test asks for them.
  void signIn(const Connected& c, std::string with) {
    receive(c, ClientMessage::Auth{std::move(with)});
    EXPECT_TRUE(test_support::eventually([&] {
      const auto types = c.socket->types();
      return std::find(types.begin(), types.end(), "sessionGroups") != types.end();
    }));
  }
  ~ClientsFixture() { base::blocking(node->executor(), node->stop()); }
};

ServerMessage frameAt(const testing::RecordingSocket& socket, std::size_t index) {
  return ServerMessage::decode(socket.frames().at(index)).value();
}

// The latest message of one kind a client got: other messages (a state publish) may follow it.
template <typename Kind>
std::optional<Kind> latest(const testing::RecordingSocket& socket) {
  const auto frames = socket.frames();
  for (auto frame = frames.rbegin(); frame != frames.rend(); ++frame) {
    const ServerMessage message = ServerMessage::decode(*frame).value();
    if (const auto* found = message.as<Kind>()) return *found;
  }
  return std::nullopt;
}

TEST(NodeClients, APairedDeviceGetsHelloThenStateThenTheNetworkAndItsForwardedPorts) {
  ClientsFixture f;
  auto c = f.authenticated();
  ASSERT_EQ(c.socket->types(), (std::vector<std::string>{"hello", "state", "net", "ports", "sessionGroups"}));
  EXPECT_EQ(frameAt(*c.socket, 4).as<ServerMessage::SessionGroups>()->groups,
            wire::WireSessionGroupsState{.status = wire::WireSessionGroupsState::Status::SignedOut});
  // A PC in no device network says so; it forwards no ports yet.
  EXPECT_EQ(frameAt(*c.socket, 2).as<ServerMessage::Net>()->net, wire::WireNet::off());
  EXPECT_TRUE(frameAt(*c.socket, 3).as<ServerMessage::Ports>()->ports.empty());
  const wire::WireHello hello = frameAt(*c.socket, 0).as<ServerMessage::Hello>()->hello;
  EXPECT_EQ(hello.nodeID, f.node->identity().id);
  EXPECT_EQ((std::pair{hello.os, hello.protocolVersion}), (std::pair{std::string("Linux"), std::int64_t{1}}));
  EXPECT_EQ(hello.onThisPC, true);
  EXPECT_EQ(hello.viaPeer, std::nullopt);
  // What this build serves is announced, in hello order; nothing it does not serve.
  EXPECT_EQ(hello.features,
            (std::vector<std::string>{
                "shells", "agentChat", "nodeSettings", "setupTerminal", "presence", "appToken",
                "import", "machineShells", "account", "power", "externalSessions", "idlePorts",
                "screenVideoRelay", "accountSession", "terminalFont",
                "powerSetup", "externalTakeover", "onboarding", "sessionGroups", "sessionNames", "attachments",
                "attachFolders", "modelPicker", "chatPrompts", "focusDelta", "liveReply",
                "chatPaging", "claudeUpdates", "turnActivity", "usageRefresh",
                "subagentsFollowSessionMode", "remoteSessions", "terminalSizeVote", "turnActivityBackground",
                "thoughtSegments", "taskList", "remoteFiles", "notices", "feedback", "screenReadiness",
                "promptSuggestion", "remoteRun", "remoteCopy", "chatMemos", "chatSearch", "historySearch", "sessionMute",
                "sessionSharing", "promptPolish"}));
  const wire::WireState state = frameAt(*c.socket, 1).as<ServerMessage::State>()->state;
  EXPECT_EQ(state.nodeName, f.node->identity().name);
  EXPECT_EQ(state.os, "Linux");
}

// Capture needs no operating-system permission here and there is no input-source helper:
// the answers a PC without them gives.
TEST(NodeClients, ScreenPermissionAndInputSourceAreAnsweredAsOnAPCWithoutThem) {
  ClientsFixture f;
  auto here = f.authenticated();
  auto elsewhere = f.connect({.onThisPC = false});
  f.receive(elsewhere, ClientMessage::Auth{f.token()});
  f.receive(here, ClientMessage::ScreenPermission{wire::WireScreenPermission::ScreenRecording});
  EXPECT_TRUE(testing::errorTexts(*here.socket).empty());  // no answer at all
  f.receive(elsewhere, ClientMessage::ScreenPermission{wire::WireScreenPermission::Accessibility});
  EXPECT_EQ(testing::errorTexts(*elsewhere.socket),
            std::vector<std::string>{"원격 화면 권한은 그 Mac에서만 허락할 수 있어요"});

  f.receive(here, ClientMessage::SwitchInputSource{wire::WireInputSourceAction::Next});
  EXPECT_EQ(testing::errorTexts(*here.socket),
            std::vector<std::string>{"이 PC에는 입력 소스를 바꾸는 도우미가 없어요"});
  wire::WireNodeSettingsChange off;
  off.allowScreen = false;
  base::blocking(f.node->executor(), f.node->areas().books.changeSettings(off, nullptr));
  f.receive(here, ClientMessage::SwitchInputSource{wire::WireInputSourceAction::Next});
  EXPECT_EQ(testing::errorTexts(*here.socket).back(), "이 PC는 원격 화면을 꺼 두었어요");
}

// The hello names the folders to browse (the home folder, then each configured root with
// its links resolved, each once) and the terminal font the node found.
TEST(NodeClients, TheHelloCarriesTheRootsAndTheTerminalFont) {
  testing::TestFolder places;
  const std::filesystem::path shared = places.path() / "shared";
  std::filesystem::create_directories(shared);
  std::filesystem::create_directory_symlink(shared, places.path() / "link");
  std::filesystem::create_directories(places.path() / "fonts");
  std::ofstream(places.path() / "fonts" / "tiny.ttf", std::ios::binary)
      << test_support::FontTestBytes::tiny().bytes;
  Node::Configuration configuration;
  configuration.fileRoots = {shared.string(), (places.path() / "link").string() + "/",
                             (places.path() / "missing").string()};
  configuration.terminalFonts =
      TerminalFontCatalog::Sources::fixed("Varnel Tiny", "fixed", {places.path() / "fonts"});
  ClientsFixture f(std::move(configuration));
  f.node->areas().terminalFonts->refresh();
  f.node->areas().terminalFonts->waitForScans();
  ASSERT_TRUE(f.node->areas().terminalFonts->current());
  auto c = f.authenticated();
  const wire::WireHello hello = frameAt(*c.socket, 0).as<ServerMessage::Hello>()->hello;
  const std::string real = std::filesystem::canonical(shared).string();
  ASSERT_EQ(hello.roots.size(), 3u);
  EXPECT_EQ(hello.roots[0], std::filesystem::weakly_canonical(hello.home).string());
  EXPECT_EQ(hello.roots[1], real);
  EXPECT_EQ(hello.roots[2], std::filesystem::weakly_canonical(places.path() / "missing").string());
  EXPECT_EQ(hello.terminalFont, f.node->areas().terminalFonts->current());
}

// The device network's record follows the helper to every logged-in client; a client another
// PC brought with this run's mark logs in by the mark alone.
TEST(NodeClients, LoggedInClientsFollowTheNetworkRecord) {
  testing::TestFolder scripts;
  const std::string helper = (scripts.path() / "varnel-net").string();
  std::ofstream(helper) << "#!/bin/sh\nread secret; read invite\n"
                        << R"(echo '{"event":"ready","local":"127.0.0.1:41641","id":"n1","hostname":"varnel-pc"}')"
                        << "\ncat >/dev/null\n";
  ::chmod(helper.c_str(), 0755);
  Node::Configuration configuration;
  configuration.netHelperPath = helper;
  ClientsFixture f(std::move(configuration));
  std::filesystem::create_directories(f.folder.path() / "data" / "net");
  std::ofstream(f.folder.path() / "data" / "net" / "control.json") << R"({"controlURL":"http://10.0.0.2:8443"})";
  auto owner = f.authenticated();
  auto peer = f.connect({.peer = MeshPeer{"42", "office"}});
  f.signIn(peer, "");
  ASSERT_EQ(peer.socket->types().front(), "hello");
  EXPECT_EQ(frameAt(*peer.socket, 0).as<ServerMessage::Hello>()->hello.viaPeer, true);
  // A guest of another account, signed in by a share: the record names this account's
  // machines, their addresses and the control server, none of which a share gives.
  std::filesystem::create_directories(f.folder.path() / "shared");
  EXPECT_FALSE(base::blocking(f.node->executor(), f.node->areas().sessions.addWorkspace(
                                                      (f.folder.path() / "shared").string(), std::nullopt)));
  const base::Uuid shared = base::blocking(
      f.node->executor(), [&] { return f.node->areas().sessions.list().workspaces.at(0).sessions.at(0).id; });
  ShareBook book;
  book.sessions[shared.text()] = {ShareEntry{.account = "c0ffee00-1111-2222-3333-444455556666", .name = "손님",
                                             .email = "g@example.com", .role = wire::WireShareRole::Read}};
  base::blocking(f.node->executor(), [&]() -> base::Task<void> {
    auto applying = f.node->areas().shares.applyShares(book);
    (void)co_await applying;
  }());
  auto guest = f.connect({.guest = ShareGuest{.account = "c0ffee00-1111-2222-3333-444455556666", .name = "손님",
                                              .email = "g@example.com"}});
  f.receive(guest, ClientMessage::Auth{""});
  ASSERT_TRUE(guest.client->isAuthenticated());
  base::blocking(f.node->executor(), f.node->start(7780));
  for (auto* socket : {owner.socket.get(), peer.socket.get()}) {
    ASSERT_TRUE(test_support::eventually([&] {
      const auto net = latest<ServerMessage::Net>(*socket);
      return net && net->net.phase == wire::WireNet::Phase::Joined;
    }));
    const auto joined = latest<ServerMessage::Net>(*socket)->net;
    EXPECT_EQ(joined.name, "varnel-pc");
    EXPECT_EQ(joined.id, "n1");
  }
  // Every record goes to all its clients in one step: the owners have it, the guest never.
  EXPECT_EQ(latest<ServerMessage::Net>(*guest.socket), std::nullopt);
}

// An owner that logs in after a control check reported hears the report before the network.
TEST(NodeClients, AnOwnerLoggingInHearsTheLastControlCheck) {
  testing::TestFolder scripts;
  const std::string helper = (scripts.path() / "varnel-net").string();
  std::ofstream(helper) << "#!/bin/sh\n"
                        << R"(echo '{"verdict":"available","reasons":[],"mappingVariesByDestination":false,)"
                        << R"("tcp":{"ok":true},"udp":{"ok":true},"selfConnect":{"tried":false,"ok":false}}')"
                        << "\n";
  ::chmod(helper.c_str(), 0755);
  Node::Configuration configuration;
  configuration.netHelperPath = helper;
  ClientsFixture f(std::move(configuration));
  auto asking = f.authenticated();
  EXPECT_EQ(asking.socket->types(), (std::vector<std::string>{"hello", "state", "net", "ports", "sessionGroups"}));
  f.receive(asking, ClientMessage::CheckControl{});
  ASSERT_TRUE(test_support::eventually([&] {
    const auto check = latest<ServerMessage::ControlCheck>(*asking.socket);
    return check && check->check.report;
  }));
  auto later = f.authenticated();
  EXPECT_EQ(later.socket->types(),
            (std::vector<std::string>{"hello", "state", "controlCheck", "net", "ports", "sessionGroups"}));
  EXPECT_EQ(frameAt(*later.socket, 2).as<ServerMessage::ControlCheck>()->check.report->verdict, "available");
}

// A link to a page of the hosted service is answered with "netLink" and the same request,
// its failure inside it; nothing is asked of the service for a page it may not open, nor
// without a remembered sign-in.
TEST(NodeClients, AnAccountLinkIsAnsweredWithItsRequestAndTheFailureInside) {
  ClientsFixture f;
  auto c = f.authenticated();
  struct Case {
    std::string path, request, error;
  };
  const Case cases[] = {
      {"//elsewhere.example/x", "r1", "열 수 없는 홈페이지 주소예요"},
      {"http://plain.example", "r2", "열 수 없는 홈페이지 주소예요"},
      {"/a\\b", "r3", "열 수 없는 홈페이지 주소예요"},
      {"/account?tab=devices", "r4", "기억한 로그인이 없어요"},
      {"HTTPS://svc.example/x", "r5", "기억한 로그인이 없어요"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.path);
    const std::size_t before = c.socket->frames().size();
    f.receive(c, ClientMessage::Net{{wire::NetCommand::AccountLink{.path = k.path, .request = k.request}}});
    ASSERT_TRUE(test_support::eventually([&] { return c.socket->frames().size() == before + 1; }));
    const auto answer = ServerMessage::decode(c.socket->frames().back()).value();
    ASSERT_TRUE(answer.as<ServerMessage::NetLink>());
    EXPECT_EQ(*answer.as<ServerMessage::NetLink>(),
              (ServerMessage::NetLink{.request = k.request, .url = std::nullopt, .error = k.error}));
  }
}

// The onboarding's "account" step is done while this PC is signed in to the hosted account.
TEST(NodeClients, TheOnboardingsAccountStepIsDoneWhileSignedIn) {
  ClientsFixture f;
  std::filesystem::create_directories(f.folder.path() / "data");
  std::ofstream(f.folder.path() / "data" / "account.json") << R"({"email":"kim@example.com","remote":false})";
  auto c = f.authenticated();
  auto pending = [&](std::size_t at) {
    return ServerMessage::decode(c.socket->frames().at(at)).value().as<ServerMessage::State>()->state.onboarding;
  };
  ASSERT_TRUE(pending(1));
  EXPECT_EQ(pending(1)->pending.front(), "account");
  base::blocking(f.node->executor(), f.node->start(7780));
  // The record with the account reaches the node, which then publishes its state (0.1 s on).
  // Other frames may follow the record's, so any frame may be it.
  ASSERT_TRUE(test_support::eventually([&] {
    for (const std::string& frame : c.socket->frames()) {
      const auto message = ServerMessage::decode(frame).value();
      if (message.as<ServerMessage::Net>() && message.as<ServerMessage::Net>()->net.account.has_value()) return true;
    }
    return false;
  }));
  base::blocking(f.node->executor(), [] {});
  f.clock.advance(std::chrono::milliseconds(100));
  ASSERT_TRUE(test_support::eventually([&] {
    for (const std::string& frame : c.socket->frames()) {
      const auto message = ServerMessage::decode(frame).value();
      const auto* state = message.as<ServerMessage::State>();
      if (state && state->state.onboarding && !state->state.onboarding->pending.empty() &&
          state->state.onboarding->pending.front() != "account")
        return true;
    }
    return false;
  }));
}

TEST(NodeClients, UnknownCasesAreIgnoredWithoutAnswer) {
  ClientsFixture f;
  auto c = f.authenticated();
  const std::size_t atLogin = c.socket->frames().size();
  f.receive(c, ClientMessage::Unknown{"nothing.here"});
  EXPECT_EQ(c.socket->frames().size(), atLogin);
}

TEST(NodeClients, PortRequestsOfAnotherPCAreRefusedButItsListingIsAnswered) {
  ClientsFixture f;
  auto peer = f.connect({.peer = MeshPeer{"42", "office"}});
  f.signIn(peer, "");
  // A client another PC brought does not hear this PC's forwarded ports.
  const auto types = peer.socket->types();
  EXPECT_EQ(std::count(types.begin(), types.end(), "ports"), 0);
  const std::size_t atLogin = peer.socket->frames().size();
  const std::string onlyHere = "포트 연결은 그 PC에 직접 붙은 화면에서만 열고 닫을 수 있어요";
  f.receive(peer, ClientMessage::OpenPort{.machine = "desk", .port = 3000, .keep = true});
  f.receive(peer, ClientMessage::ClosePort{.id = base::Uuid::random()});
  ASSERT_TRUE(peer.socket->waitFor(atLogin + 2));
  EXPECT_EQ(frameAt(*peer.socket, atLogin).as<ServerMessage::Error>()->message, onlyHere);
  EXPECT_EQ(frameAt(*peer.socket, atLogin + 1).as<ServerMessage::Error>()->message, onlyHere);
  f.receive(peer, ClientMessage::ListPorts{.request = "r1"});
  ASSERT_TRUE(peer.socket->waitFor(atLogin + 3));
  const auto listing = frameAt(*peer.socket, atLogin + 2);
  ASSERT_TRUE(listing.as<ServerMessage::Listening>());
  EXPECT_EQ(listing.as<ServerMessage::Listening>()->request, "r1");
}

TEST(NodeClients, OpeningAndClosingPortsOfThisPCAnswerOnlyFailures) {
  ClientsFixture f;
  auto c = f.authenticated();
  const std::size_t atLogin = c.socket->frames().size();
  // No device network: the service's refusal; an id that is not open: the close's.
  f.receive(c, ClientMessage::OpenPort{.machine = "desk", .port = 3000, .keep = true});
  ASSERT_TRUE(c.socket->waitFor(atLogin + 1));
  f.receive(c, ClientMessage::ClosePort{.id = base::Uuid::random()});
  ASSERT_TRUE(c.socket->waitFor(atLogin + 2));
  EXPECT_EQ(frameAt(*c.socket, atLogin).as<ServerMessage::Error>()->message, "기기 네트워크에 들어가 있지 않아요");
  EXPECT_EQ(frameAt(*c.socket, atLogin + 1).as<ServerMessage::Error>()->message, "그런 포트 연결이 없어요");
}

TEST(NodeClients, ClipboardIsAnsweredWithItsRetirement) {
  ClientsFixture f;
  auto c = f.authenticated();
  const std::size_t atLogin = c.socket->frames().size();
  f.receive(c, ClientMessage::ScreenClipboard{.request = "r1"});
  ASSERT_TRUE(c.socket->waitFor(atLogin + 1));
  auto answer = *frameAt(*c.socket, atLogin).as<ServerMessage::ScreenClipboard>();
  EXPECT_EQ(answer, (ServerMessage::ScreenClipboard{.request = "r1",
                                                    .error = std::string(ClientText::clipboardRetired)}));
}

TEST(NodeClients, RenameReachesEveryOwnerAtOnceAndRefusesBadNames) {
  ClientsFixture f;
  auto a = f.authenticated();
  auto b = f.authenticated();
  auto stranger = f.connect();
  const std::size_t atLogin = a.socket->frames().size();
  f.receive(a, ClientMessage::RenameNode{""});
  EXPECT_EQ(frameAt(*a.socket, atLogin), ServerMessage(ServerMessage::Error{std::string(ClientText::badNodeName)}));
  f.receive(a, ClientMessage::RenameNode{"작업실"});
  // The handler's change is published right after it, not after the delay.
  for (auto* socket : {a.socket.get(), b.socket.get()}) {
    ASSERT_EQ(socket->types().back(), "state");
    EXPECT_EQ(ServerMessage::decode(socket->frames().back()).value().as<ServerMessage::State>()->state.nodeName,
              "작업실");
  }
  EXPECT_TRUE(stranger.socket->frames().empty());
}

TEST(NodeClients, ChangesWithinTheDelayArePublishedOnce) {
  ClientsFixture f;
  auto c = f.authenticated();
  base::blocking(f.node->executor(), [&] {
    for (int i = 0; i < 10; ++i) f.node->areas().marks.markState();
  });
  // The first state after authentication equals the one sent then: send something new.
  base::blocking(f.node->executor(), f.node->renameNode("다른 이름"));
  f.clock.advance(std::chrono::milliseconds(100));
  ASSERT_TRUE(c.socket->waitFor(6));
  base::blocking(f.node->executor(), [] {});
  EXPECT_EQ(c.socket->types(), (std::vector<std::string>{"hello", "state", "net", "ports", "sessionGroups", "state"}));
}

TEST(NodeClients, WorkspacesAreAddedThroughTheSessionHub) {
  ClientsFixture f;
  auto c = f.authenticated();
  const auto missing = f.folder.path() / "없는 폴더";
  f.receive(c, ClientMessage::AddWorkspace{.path = missing.string()});
  ASSERT_EQ(c.socket->types().back(), "error");
  EXPECT_EQ(ServerMessage::decode(c.socket->frames().back()).value().as<ServerMessage::Error>()->message,
            SessionHub::kNotAFolder + missing.string());
  const auto project = f.folder.path() / "project";
  std::filesystem::create_directories(project);
  f.receive(c, ClientMessage::AddWorkspace{.path = project.string()});
  // The state that shows the workspace goes once the list is written.
  ASSERT_TRUE(test_support::eventually([&] { return c.socket->types().back() == "state"; }));
  const auto state = ServerMessage::decode(c.socket->frames().back()).value();
  ASSERT_TRUE(state.is<ServerMessage::State>()) << c.socket->frames().back();
  ASSERT_EQ(state.as<ServerMessage::State>()->state.workspaces.size(), 1u);
  EXPECT_EQ(state.as<ServerMessage::State>()->state.workspaces[0].name, "project");
}

TEST(NodeClients, ScreenFeaturesReplaceTheClientsSet) {
  ClientsFixture f;
  auto c = f.authenticated();
  f.receive(c, ClientMessage::ScreenFeatures{{"thoughtSegments", "chatMemos"}});
  f.receive(c, ClientMessage::ScreenFeatures{{"chatMemos"}});
  EXPECT_FALSE(c.client->knows("thoughtSegments"));
  EXPECT_TRUE(c.client->knows("chatMemos"));
}

// A cross-machine approval card is one of its session's cards in the detail and is answered
// over /ws like the other cards, by an owner of the node: a share guest of the session is
// refused and the card stays up.
TEST(NodeClients, OnlyAnOwnerAnswersAnApprovalCard) {
  ClientsFixture f;
  const auto project = f.folder.path() / "project";
  std::filesystem::create_directories(project);
  auto added = base::blocking(f.node->executor(), f.node->areas().sessions.addWorkspace(project.string(), std::nullopt));
  ASSERT_FALSE(added) << *added;
  const base::Uuid caller =
      base::blocking(f.node->executor(), [&] { return f.node->areas().sessions.hosts().begin()->first; });
  const auto cardIDs = [&] {
    return base::blocking(f.node->executor(), [&] {
      std::vector<base::Uuid> ids;
      const std::optional<wire::WireSessionDetail> detail = NodeProbe::detail(*f.node, caller);
      for (const auto& card : detail->permissions)
        if (card.isRemoteSession()) ids.push_back(card.id);
      return ids;
    });
  };
  auto approval = std::make_shared<RemoteApproval>();
  approval->id = base::Uuid::random();
  approval->caller = caller;
  approval->request.machineName = "B";
  base::blocking(f.node->executor(), [&] { f.node->areas().remote->hub().approvals.emplace(approval->id, approval); });
  const ClientMessage answer{ClientMessage::Answer{
      .session = caller, .request = approval->id, .decision = {ClientMessage::Decision::Allow{}}}};

  // Even a writer of the session, logged in by its share, may not answer a call to another PC.
  const std::string writer = "c0ffee00-1111-2222-3333-444455556666";
  ShareBook book;
  book.sessions[caller.text()] = {ShareEntry{.account = writer, .name = "손님", .role = wire::WireShareRole::Write}};
  base::blocking(f.node->executor(), [&]() -> base::Task<void> {
    auto applying = f.node->areas().shares.applyShares(book);
    (void)co_await applying;
  }());
  auto guest = f.connect({.guest = ShareGuest{.account = writer, .name = "손님", .email = "g@example.com"}});
  f.receive(guest, ClientMessage::Auth{""});
  ASSERT_TRUE(guest.client->isAuthenticated());
  f.receive(guest, answer);
  EXPECT_EQ(testing::errorTexts(*guest.socket), std::vector<std::string>{std::string(ClientText::guestRefused)});
  EXPECT_EQ(base::blocking(f.node->executor(), [&] { return approval->decision; }), std::nullopt);
  EXPECT_EQ(cardIDs(), std::vector<base::Uuid>{approval->id});

  auto owner = f.authenticated();
  f.receive(owner, answer);
  EXPECT_TRUE(testing::errorTexts(*owner.socket).empty());
  EXPECT_EQ(base::blocking(f.node->executor(), [&] { return approval->decision; }), true);
  EXPECT_TRUE(cardIDs().empty());
}

}  // namespace VARNEL_UNITY_ID
}  // namespace varnel::kit
