#pragma once
// RemoteDeskTest: the fixture of the tests that drive sessions opened on another PC: a real
// sessions hub with a signed-in agent that only waits, a `RemoteDesk` over it, and a scripted
// node of the other PC ("B", machine "m1") behind a loopback stand-in of the local window.
// B says hello with the features the test gives, answers the open as `openError` and
// `silentOpen` say and the session's state (`display`) on every follow; everything it is sent
// is recorded in `received`. A test adds the desk's services it needs in `moreServices`.
//
//   class RemoteTransfersTest : public testing::RemoteDeskTest {
//    protected:
//     RemoteTransfersTest() : RemoteDeskTest("varnel-rxfer", {...features...}) {}
//     void moreServices(RemoteDesk::Services& services) override { services.files = ...; }
//   };
//
// Thread safety: the fields marked so under `lock` (the window's handlers run on the reactor,
// the desk's services on its executor); the rest on the test's thread.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/async/blocking.h"
#include "base/async/blocking_pool.h"
#include "base/async/sleep.h"
#include "base/json/wire_json.h"
#include "base/testing/eventually.h"
#include "base/testing/temp_folder.h"
#include "http/server/http_connection.h"
#include "http/server/http_server.h"
#include "http/server/server_websocket.h"
#include "node/kit/net/gateway_connect.h"
#include "node/kit/remote/remote_desk.h"
#include "node/kit/session/test_hub.h"
#include "node/wire/message/client_message.h"
#include "node/wire/message/server_message.h"
#include "node/wire/vocabulary/wire_feature.h"

namespace varnel::kit::testing {

class RemoteDeskTest : public ::testing::Test {
 protected:
  using M = wire::ServerMessage;
  using C = wire::ClientMessage;
  using Display = wire::WireDisplay::State;
  using Decision = wire::ClientMessage::Decision;

  // Answers the setup check as a signed-in agent; a launched session only waits.
  static constexpr char kWaitingAgent[] = R"sh(#!/bin/sh
case "$1" in
  auth) echo '{"loggedIn": true, "email": "ann@example.com"}'; exit 0 ;;
  --version) echo "9.9.9 (Claude Code)"; exit 0 ;;
esac
exec sleep 600
)sh";

  // `tempName` names the test's folder; `features` are what B announces in its hello (and its
  // probe's).
  RemoteDeskTest(std::string_view tempName, std::vector<std::string> features)
      : folder{std::string(tempName)}, peerFeatures(std::move(features)) {}

  // The desk's services beyond the ones every test of it needs.
  virtual void moreServices(RemoteDesk::Services&) {}

  template <class F>
  auto onDesk(F&& f) {
    return base::blocking(sessions.executor, std::forward<F>(f));
  }
  void SetUp() override {
    std::filesystem::create_directories(home);
    std::filesystem::create_directories(folder.path() / "bin");
    std::ofstream(agent) << kWaitingAgent;
    std::filesystem::permissions(agent, std::filesystem::perms::owner_all);
    sessions.make([&](SessionHub::Services& services) { services.claudePath = agent.string(); });
    window = std::make_unique<http::HTTPServer>(
        http::HTTPServer::Options{},
        [this](std::shared_ptr<http::HTTPConnection> connection, http::HTTPServer::Request request) {
          auto holder = std::make_shared<std::weak_ptr<http::ServerWebSocket>>();
          auto socket = http::ServerWebSocket::accept(
              *connection, request,
              {.onMessage =
                   [this, holder](http::WebSocketMessage message) {
                     auto decoded = C::decode(message.data);
                     if (auto self = holder->lock(); self && decoded.isOk()) answer(*self, decoded.value());
                   },
               .onClose = [] {}});
          if (!socket) return;
          *holder = socket;
          std::lock_guard guard(lock);
          peers.push_back(socket);
        });
    port = window->start().value();
    net.phase = wire::WireNet::Phase::Joined;
    net.id = "m0";
    wire::WireNet::Machine b;
    b.id = "m1";
    b.name = "B";
    b.os = "Linux";
    b.online = true;
    net.machines.push_back(b);
    RemoteDesk::Services services{.executor = sessions.executor,
                                  .clock = clock,
                                  .sessions = *sessions.hub,
                                  .network = std::make_shared<Network>(*this),
                                  .here = std::make_shared<Here>(*this),
                                  .environment = {{"HOME", home.string()}},
                                  .marks = std::make_shared<Marks>(*this)};
    moreServices(services);
    desk = RemoteDesk::create(std::move(services));
    onDesk([&] {
      RemoteTiming& timing = desk->hub().timing;
      timing.callSlice = 0.5;
      timing.openReply = 3;
      timing.reconnectDelay = 0.05;
      timing.waitCheck = std::chrono::milliseconds(50);
    });
    project = folder.path() / "project";
    std::filesystem::create_directories(project);
    ASSERT_FALSE(onDesk(sessions.hub->addWorkspace(project.string(), std::nullopt)));
    caller = onDesk([&] { return sessions.hub->hosts().begin()->first; });
    project = std::filesystem::weakly_canonical(project);
  }
  void TearDown() override {
    {
      std::lock_guard guard(lock);
      for (auto& peer : peers) peer->close();
    }
    sessions.end([&] {
      if (desk) desk->closeLinks();  // a test may have ended it already
      desk.reset();
    });
    window.reset();
  }

  // The device network: the record `net`, B's hello for every probe (after `probeDelay`),
  // links to the loopback window unless `refuseLinks`.
  class Network final : public RemoteDesk::Network {
   public:
    explicit Network(RemoteDeskTest& test) : test_(test) {}
    wire::WireNet record() const override { return test_.net; }
    std::string selfMachine() const override { return test_.selfMachine; }
    base::Task<PeerProbe> probe(std::string, double) override { return test_.probe(); }
    base::Task<PeerSession::Opened> openPeer(std::string machine, double timeout) override {
      return test_.openPeer(std::move(machine), timeout);
    }

   private:
    RemoteDeskTest& test_;
  };
  // This PC: "A", a fixed id, `muted` and `admission`.
  class Here final : public RemoteDesk::Here {
   public:
    explicit Here(RemoteDeskTest& test) : test_(test) {}
    std::string nodeName() const override { return "A"; }
    base::Uuid nodeID() const override { return base::Uuid::parse("00000000-0000-4000-8000-00000000000A").value(); }
    bool callerMuted(const base::Uuid&) const override { return test_.muted.load(); }
    RemoteDesk::Admission admission() const override { return test_.admission; }

   private:
    RemoteDeskTest& test_;
  };
  // What the desk marks, recorded under `lock`.
  class Marks final : public RemoteDesk::Marks {
   public:
    explicit Marks(RemoteDeskTest& test) : test_(test) {}
    void cardsChanged(const base::Uuid& caller) override {
      std::lock_guard guard(test_.lock);
      test_.cardsChanged.push_back(caller);
    }
    void childrenChanged(const base::Uuid& session) override {
      std::lock_guard guard(test_.lock);
      test_.detailsMarked.push_back(session);
    }

   private:
    RemoteDeskTest& test_;
  };

  base::Task<PeerProbe> probe() {
    wire::WireHello hello{.name = "B"};
    hello.nodeID = peerNode;
    hello.features = peerFeatures;
    auto delay = probeDelay;
    if (delay > std::chrono::milliseconds(0))
      co_await base::sleepFor(std::chrono::duration_cast<base::Clock::Duration>(delay));
    co_return PeerProbe{hello, std::nullopt, std::nullopt, std::nullopt};
  }
  base::Task<PeerSession::Opened> openPeer(std::string machine, double timeout) {
    if (refuseLinks.load()) co_return Gateway::Unreachable{"그 PC에 닿지 못했어요", std::nullopt};
    auto connecting = base::offThread([this, machine, timeout] {
      std::promise<Gateway::Connected> promise;
      Gateway::connect(*sessions.reactor, {machine, "B", NetWindow{"127.0.0.1", port}, "secret", std::nullopt},
                       timeout, PeerLink::kQueueLimit,
                       [&promise](Gateway::Connected c) { promise.set_value(std::move(c)); });
      return promise.get_future().get();
    });
    auto connected = co_await connecting;
    if (connected.isError()) co_return connected.error();
    co_return PeerSession::over(PeerLink::over(machine, connected.value()), clock);
  }

  static std::string encoded(const M& message) { return message.encoded().value(); }

  // The other PC's node: a hello, the open answered as `openError` says, the session's
  // state on every follow; everything it is sent is recorded (a pull asked of it too: a test
  // reports the pull's progress itself).
  void answer(http::ServerWebSocket& socket, const C& message) {
    std::lock_guard guard(lock);
    received.push_back(message);
    if (message.type() == "auth") {
      wire::WireHello hello{.name = "B"};
      hello.nodeID = peerNode;
      hello.features = peerFeatures;
      socket.sendText(encoded(M::Hello{hello}));
    } else if (const auto* open = message.as<C::OpenRemoteSession>()) {
      if (silentOpen) return;
      M::RemoteSessionOpened reply{.request = open->open.request};
      if (openError) {
        reply.error = *openError;
      } else {
        reply.session = remote;
        reply.claudeSession = base::Uuid::random();
        reply.folder = open->open.folder;
      }
      socket.sendText(encoded(reply));
    } else if (message.as<C::FollowRemote>()) {
      socket.sendText(encoded(stateOf(display)));
    }
  }

  M stateOf(Display shown) const {
    wire::WireSession session;
    session.id = remote;
    session.display.state = shown;
    wire::WireWorkspace workspace;
    workspace.sessions.push_back(session);
    wire::WireState state;
    state.workspaces.push_back(workspace);
    return M::State{state};
  }
  static wire::WireSegment segment(std::string id, wire::WireSegment::Kind kind, std::string text) {
    wire::WireSegment s;
    s.id = std::move(id);
    s.kind = kind;
    s.text = std::move(text);
    return s;
  }
  // The whole chat as one delta.
  M chatOf(std::vector<wire::WireSegment> segments) const {
    const auto total = static_cast<std::int64_t>(segments.size());
    return M::Chat{remote, wire::ChatDelta{.from = 0, .segments = std::move(segments), .total = total}};
  }
  // Sent by the other node to the newest link.
  void peerSends(const M& message) {
    std::lock_guard guard(lock);
    ASSERT_FALSE(peers.empty());
    peers.back()->sendText(encoded(message));
  }
  template <class T>
  std::vector<T> receivedOf() {
    std::lock_guard guard(lock);
    std::vector<T> out;
    for (const C& message : received)
      if (const auto* m = message.as<T>()) out.push_back(*m);
    return out;
  }

  static base::WireJSON args(std::string_view text) { return base::WireJSON::parse(text).value(); }
  MCPServer::CallResult open(std::string_view arguments = R"({"machine":"B","folder":"/home/b/app","task":"fix the build"})") {
    return onDesk(desk->varnelOpen(args(arguments), caller, [] { return false; }));
  }
  MCPServer::CallResult wait(const std::string& handle, std::function<bool()> hungUp = [] { return false; }) {
    return onDesk(desk->varnelWait(args(R"({"session":")" + handle + R"(","timeoutSeconds":3})"), caller, hungUp));
  }
  static base::WireJSON parsed(const MCPServer::CallResult& result) {
    return base::WireJSON::parse(result.text).value();
  }
  static std::string field(const MCPServer::CallResult& result, std::string_view key) {
    const base::WireJSON object = parsed(result);
    const base::WireJSON* value = object[key];
    return value && value->stringValue() ? *value->stringValue() : std::string();
  }
  // The only card of the caller, answered.
  void answerCard(bool allow) {
    const bool taken = onDesk([&] {
      auto cards = desk->remoteApprovalCards(caller);
      if (cards.size() != 1) return false;
      Decision decision = allow ? Decision{Decision::Allow{}} : Decision{Decision::Deny{}};
      return desk->answerRemoteCard(cards.front().id, caller, decision);
    });
    ASSERT_TRUE(taken);
  }
  std::shared_ptr<RemoteChild> childOf(const std::string& handle) {
    return onDesk([&] { return desk->child(args(R"({"session":")" + handle + "\"}"), caller); });
  }

  test_support::TempFolder folder;
  std::filesystem::path home = folder.path() / "home";
  std::filesystem::path agent = folder.path() / "bin" / "claude";
  std::filesystem::path project;  // the caller's folder, as the desk sees it
  base::SystemClock clock;
  TestHub sessions{clock, folder.path(), {{"HOME", (folder.path() / "home").string()}, {"PATH", "/usr/bin:/bin"}}};
  std::unique_ptr<http::HTTPServer> window;
  std::uint16_t port = 0;
  std::shared_ptr<RemoteDesk> desk;
  wire::WireNet net;
  base::Uuid caller;
  const std::vector<std::string> peerFeatures;
  base::Uuid peerNode = base::Uuid::random();
  base::Uuid remote = base::Uuid::random();  // the session the other node opens

  std::mutex lock;
  std::vector<std::shared_ptr<http::ServerWebSocket>> peers;  // guarded by lock
  std::vector<C> received;                                    // guarded by lock
  std::vector<base::Uuid> cardsChanged;                       // guarded by lock
  std::vector<base::Uuid> detailsMarked;                      // guarded by lock
  std::optional<std::string> openError;                       // guarded by lock
  bool silentOpen = false;                                    // guarded by lock
  Display display = Display::Working;                         // guarded by lock
  std::atomic<bool> refuseLinks{false};
  std::atomic<bool> muted{false};
  std::chrono::milliseconds probeDelay{0};
  RemoteDesk::Admission admission{};
  std::string selfMachine;  // this PC's id in the network as the desk reads it
};

}  // namespace varnel::kit::testing
