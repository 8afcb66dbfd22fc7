/*
 * Tests the link, the session and the probe at three levels: note, settled and from as plain
 * functions over tables, the link and session against an HTTP server that plays the other
 * machine's node, and the supervisor when it has no window. The server's callbacks and the test
 * share the script, texts, paths and peers under one lock. Deadlines are read from a manual clock
 * that a test advances itself, so reaching one takes no real waiting; kPatience bounds the waits
 * for other threads.
 */
#include "node/kit/net/peer_session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <mutex>
#include <vector>

#include "base/async/blocking.h"
#include "base/async/blocking_pool.h"
#include "base/async/serial_executor.h"
#include "base/async/spawn.h"
#include "base/testing/eventually.h"
#include "base/testing/temp_folder.h"
#include "http/websocket/client_websocket.h"
#include "http/server/http_connection.h"
#include "http/server/http_server.h"
#include "http/io/io_reactor.h"
#include "http/server/server_websocket.h"
#include "node/kit/net/net_supervisor.h"
#include "node/kit/net/peer_probe.h"
#include "platform/process/process_spawner.h"
#include "node/wire/vocabulary/wire_feature.h"

namespace varnel::kit {
namespace VARNEL_UNITY_ID {

using namespace std::chrono_literals;
using M = wire::ServerMessage;
using Received = PeerSession::Received;

std::string json(const M& message) { return message.encoded().value(); }

// Without listsSettings the features stay unset, which is the hello that lets settled finish
// without settings.
wire::WireHello hello(std::string name, bool listsSettings) {
  wire::WireHello h;
  h.name = std::move(name);
  if (listsSettings) h.features = std::vector<std::string>{std::string(wire::WireFeature::nodeSettings)};
  return h;
}

// The events of a session's table and what each does to the record.
TEST(PeerSessionNote, EachEventAndItsEffect) {
  wire::WireNodeSettings settings;
  settings.model = "m";
  wire::WireState state;
  struct Case {
    const char* name;
    PeerLink::Event event;
    bool changed;
    // The whole record after the event, so a case also catches a field that should have been left
    // alone.
    Received expected;
  };
  // The cases start from a record that already has a hello, to show that a second hello replaces
  // it and that other events keep it.
  Received start;
  start.hello = hello("first", false);
  const Case cases[] = {
      {"end", PeerLink::Event{}, true, {start.hello, {}, {}, {}, true}},
      {"hello replaces", {M::Hello{hello("second", false)}}, true, {hello("second", false), {}, {}, {}, false}},
      {"state", {M::State{state}}, true, {start.hello, state, {}, {}, false}},
      {"settings", {M::NodeSettings{settings}}, true, {start.hello, {}, settings, {}, false}},
      {"unauthorized", {M::Unauthorized{"no"}}, true, {start.hello, {}, {}, "no", false}},
      {"unreachable", {M::Unreachable{"far"}}, true, {start.hello, {}, {}, "far", false}},
      {"error", {M::Error{"oops"}}, false, start},
      {"pong", {M::Pong{}}, false, start},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy, because note changes the record it is given and one case must not leak into
    // the next.
    Received r = start;
    EXPECT_EQ(PeerSession::note(r, c.event), c.changed);
    EXPECT_EQ(r.hello, c.expected.hello);
    EXPECT_EQ(r.state, c.expected.state);
    EXPECT_EQ(r.settings, c.expected.settings);
    EXPECT_EQ(r.refusal, c.expected.refusal);
    EXPECT_EQ(r.closed, c.expected.closed);
  }
}

// When the probe stops waiting, and what failure its snapshot gives, in order of precedence.
TEST(PeerProbeOutcome, FailurePrecedence) {
  const wire::WireState state;
  const wire::WireNodeSettings settings;
  struct Case {
    const char* name;
    Received snapshot;
    // Separate from failure: the empty snapshot is not settled, yet from gives kLate for it, since
    // that is the snapshot left when the deadline ends the wait.
    bool settled;
    std::optional<std::string> failure;
  };
  // The two cases with a hello and a state but no settings differ only in the feature: hello("b",
  // true) keeps the probe waiting, hello("b", false) settles it. In "refusal beats closed" from
  // takes the refusal's text "far" before it looks at closed.
  const Case cases[] = {
      {"refusal after hello", {hello("b", true), {}, {}, "unauthorized!", false}, true, "unauthorized!"},
      {"refusal beats closed", {{}, {}, {}, "far", true}, true, "far"},
      {"closed without hello", {{}, state, {}, {}, true}, true, std::string(PeerProbe::kNoAnswer)},
      {"nothing yet", {}, false, std::string(PeerProbe::kLate)},
      {"hello only", {hello("b", true), {}, {}, {}, false}, false, std::nullopt},
      {"hello and state, settings awaited", {hello("b", true), state, {}, {}, false}, false, std::nullopt},
      {"hello and state, settings not offered", {hello("b", false), state, {}, {}, false}, true, std::nullopt},
      {"all three", {hello("b", true), state, settings, {}, false}, true, std::nullopt},
      {"closed after hello", {hello("b", true), {}, {}, {}, true}, true, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PeerProbe::settled(c.snapshot), c.settled);
    const PeerProbe probe = PeerProbe::from(c.snapshot);
    EXPECT_EQ(probe.failure, c.failure);
    EXPECT_EQ(probe.hello, c.snapshot.hello);
    EXPECT_EQ(probe.state, c.snapshot.state);
  }
}

// A stand-in for varnel-net's local window with the other node behind it: it upgrades
// /peer/<machine>/ws when the mesh secret is right (or refuses as told), records the text the
// link sends and answers it with `script`.
class PeerLinkTest : public ::testing::Test {
 protected:
  using Script = std::function<void(http::ServerWebSocket&, const std::string& text)>;

  // The reactor runs the client side of the links and the window is the server side. The port that
  // start returns is the one route points to.
  void SetUp() override {
    reactor = http::IoReactor::create(&clock).releaseValue();
    window = std::make_unique<http::HTTPServer>(
        http::HTTPServer::Options{}, [this](std::shared_ptr<http::HTTPConnection> connection,
                                            http::HTTPServer::Request request) {
          {
            // Recorded before any check, so refused requests are counted too.
            std::lock_guard guard(lock);
            paths.push_back(request.path);
          }
          const auto mesh = request.headers.find("x-varnel-mesh");
          if (request.path != "/peer/m1/ws" || mesh == request.headers.end() || mesh->second != "secret") {
            connection->respond(http::HTTPServer::Response::text("기기 네트워크에 없는 기기예요", 404));
            return;
          }
          // Answers with the status and body a case has set, in place of the upgrade.
          if (refusal) {
            connection->respond(http::HTTPServer::Response::text(refusal->second, refusal->first));
            return;
          }
          // accept wants its callbacks before there is a socket to name in them, so onMessage
          // finds the socket through this holder, filled in below. The pointer is weak so that the
          // socket's own callback does not keep it alive.
          auto holder = std::make_shared<std::weak_ptr<http::ServerWebSocket>>();
          auto socket = http::ServerWebSocket::accept(
              *connection, request,
              {.onMessage =
                   [this, holder](http::WebSocketMessage message) {
                     Script answer;
                     {
                       // A case may replace the script while the last one's peer still speaks.
                       std::lock_guard guard(lock);
                       texts.push_back(message.data);
                       answer = script;
                     }
                     // Runs on the copy, outside the lock, so a script that sends or closes does
                     // not hold up a test reading texts.
                     if (auto self = holder->lock(); self && answer) answer(*self, message.data);
                   },
               .onClose = [] {}});
          if (!socket) return;
          *holder = socket;
          std::lock_guard guard(lock);
          // Kept so that a test can speak as the peer and TearDown can close it; the weak holder
          // would not keep it alive.
          peers.push_back(socket);
        });
    port = window->start().value();
  }
  void TearDown() override {
    {
      // Held for this block only. The window's callbacks take the same lock, so destroying the
      // window with the lock held would hang if the destruction waits for one of them.
      std::lock_guard guard(lock);
      for (auto& peer : peers) peer->close();
    }
    window.reset();
    reactor->stop();
  }

  // By default a route the window accepts: "m1" leads to /peer/m1/ws, and "secret" is the mark it
  // expects in the header.
  Gateway::Route route(std::string machine = "m1") {
    return {std::move(machine), "B", http_window(), "secret", std::nullopt};
  }
  NetWindow http_window() const { return NetWindow{"127.0.0.1", port}; }

  // Makes a blocking call of the callback form of connect. The callback refers to the local
  // promise, so it must have run before this returns: when patience runs out EXPECT_EQ only
  // records the failure, and get goes on waiting for the result.
  Gateway::Connected connect(const Gateway::Route& where, double timeout = 30) {
    std::promise<Gateway::Connected> promise;
    Gateway::connect(*reactor, where, timeout, PeerLink::kQueueLimit,
                     [&promise](Gateway::Connected c) { promise.set_value(std::move(c)); });
    auto future = promise.get_future();
    EXPECT_EQ(future.wait_for(test_support::kPatience), std::future_status::ready);
    return future.get();
  }

  // Goes around PeerSession::open, which needs a supervisor, and puts the session on the manual
  // clock. It is not started, so a test chooses when reading begins. Gives null when the connect
  // fails, which callers must check first.
  std::shared_ptr<PeerSession> session() {
    auto connected = connect(route());
    EXPECT_TRUE(connected.isOk());
    if (connected.isError()) return nullptr;
    return PeerSession::over(PeerLink::over("m1", connected.value()), clock);
  }

  // Polls, because the client can see its connection open before the server's callback has added
  // the peer. Gives the oldest peer still in the list, or null if none turns up in time.
  std::shared_ptr<http::ServerWebSocket> peer() {
    std::shared_ptr<http::ServerWebSocket> first;
    test_support::eventually([&] {
      std::lock_guard guard(lock);
      if (!peers.empty()) first = peers.front();
      return first != nullptr;
    });
    return first;
  }
  std::vector<std::string> sent() {
    std::lock_guard guard(lock);
    return texts;
  }

  // Declared before the executor and the reactor, which are given it: members are destroyed in
  // reverse order, so the clock outlives both.
  base::ManualClock clock;
  base::SerialExecutor executor{"peer test", clock};
  std::unique_ptr<http::IoReactor> reactor;
  std::unique_ptr<http::HTTPServer> window;
  std::uint16_t port = 0;
  // Status and body of the window's answer; while empty, a valid request is upgraded.
  std::optional<std::pair<int, std::string>> refusal;
  // Called for each text frame, the auth included. While empty, the peer records and stays silent.
  Script script;
  std::mutex lock;
  std::vector<std::string> paths;
  std::vector<std::string> texts;
  std::vector<std::shared_ptr<http::ServerWebSocket>> peers;
};

// What the connect through the window gives for each way it can go.
TEST_F(PeerLinkTest, ConnectOutcomes) {
  struct Case {
    const char* name;
    Gateway::Route route;
    std::optional<std::pair<int, std::string>> refusal;
    Gateway::Unreachable expected;
  };
  std::uint16_t nothing = 0;
  {
    // Port 0 lets the system pick a free port. The socket is gone at the end of the block, which
    // leaves a port number with no listener for the last case.
    auto unused = http::Socket::listen("127.0.0.1", 0, 1).releaseValue();
    nothing = unused->localPort();
  }
  // expected holds the sentence for the user and the HTTP status, if an answer came. The 403 body
  // " 통과 못 해요 \n" is trimmed and put after a sentence naming B, the 502 body is passed on as it
  // is, and the empty 500 body is replaced by a sentence with the status.
  const Case cases[] = {
      {"no window", {"m1", "B", std::nullopt, "secret", std::nullopt}, {}, {"기기 네트워크에 들어가 있지 않아요", {}}},
      {"not a machine of the network", {"m9", "다른 기기", std::nullopt, "secret", "기기 네트워크에 없는 기기예요"}, {},
       {"기기 네트워크에 없는 기기예요", {}}},
      {"the other node refuses the pass", route(), std::pair(403, std::string(" 통과 못 해요 \n")),
       {"B에 닿지 못했어요: 통과 못 해요", 403}},
      {"the window's own sentence", route(), std::pair(502, std::string("B가 꺼져 있어요")), {"B가 꺼져 있어요", 502}},
      {"empty refusal", route(), std::pair(500, std::string()), {"B에 닿지 못했어요 (HTTP 500)", 500}},
      {"nothing listens", {"m1", "B", NetWindow{"127.0.0.1", nothing}, "secret", std::nullopt}, {},
       {"B에 닿지 못했어요: 127.0.0.1:" + std::to_string(nothing) + "에 연결하지 못했어요", {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set before the connect, because the window reads it while it answers.
    refusal = c.refusal;
    auto connected = connect(c.route);
    ASSERT_TRUE(connected.isError());
    EXPECT_EQ(connected.error(), c.expected);
  }
  // Nothing was asked of the window without one, nor for a machine it does not list.
  std::lock_guard guard(lock);
  // The last case goes to another port, so three of the six cases show up here, all for m1.
  EXPECT_EQ(paths, (std::vector<std::string>{"/peer/m1/ws", "/peer/m1/ws", "/peer/m1/ws"}));
}

// The first frame is the empty-token auth, before anything a caller sends; what the peer says
// before start() is recorded and handed to the handler after it, in order, and the end last;
// "error" is handed on without being recorded.
TEST_F(PeerLinkTest, FramesBeforeStartArriveAfterItInOrder) {
  auto s = session();
  ASSERT_TRUE(s);
  s->link().send(wire::ClientMessage::GetNodeSettings{});
  auto other = peer();
  ASSERT_TRUE(test_support::eventually([&] { return sent().size() == 2; }));
  // Compared as whole text, so the order of keys counts: token comes before type.
  EXPECT_EQ(sent(), (std::vector<std::string>{R"({"token":"","type":"auth"})", R"({"type":"node.settings.get"})"}));
  other->sendText(json(M::Hello{hello("B", true)}));
  other->sendText(json(M::Error{"oops"}));
  // This text and the binary frame after it must not reach the handler, so seen goes straight from
  // "error" to "state".
  other->sendText("not json");
  other->sendBinary("bytes");
  other->sendText(json(M::State{}));
  // finish and not close, since the frames queued above have to reach the client before the end
  // does.
  other->finish(30);

  // The handler runs on the executor while the test waits on its own thread, so seen needs a lock.
  std::mutex seenLock;
  std::vector<std::string> seen;
  std::promise<void> ended;
  // The link reads nothing before start, so the record is still empty although the peer has
  // spoken.
  EXPECT_FALSE(s->stored().hello);
  s->start(executor, [&](PeerLink::Event event) -> base::Task<void> {
    std::lock_guard guard(seenLock);
    seen.push_back(event.message ? std::string(event.message->type()) : "end");
    // The record already holds what this event says.
    if (!event.message) {
      EXPECT_TRUE(s->stored().closed);
      ended.set_value();
    }
    co_return;
  });
  ASSERT_EQ(ended.get_future().wait_for(test_support::kPatience), std::future_status::ready);
  // The handler sets ended while it holds this lock, so taking it also waits for that last call to
  // let go.
  std::lock_guard guard(seenLock);
  EXPECT_EQ(seen, (std::vector<std::string>{"hello", "error", "state", "end"}));
  EXPECT_EQ(s->stored().hello, hello("B", true));
  EXPECT_FALSE(s->stored().refusal);
}

// Waits: a past deadline with a false condition returns at once; a wait asleep wakes on the
// message that makes it true; askSettings asks even when settings are known and returns them
// at once; the end wakes a greeting that would otherwise wait for its deadline.
TEST_F(PeerLinkTest, WaitsEndOnTheirConditionOrDeadline) {
  // Answers the settings request and nothing else. The auth gets no reply, so no hello is ever
  // recorded and the greeting below has to wait.
  script = [](http::ServerWebSocket& socket, const std::string& text) {
    if (text == R"({"type":"node.settings.get"})") {
      wire::WireNodeSettings settings;
      settings.model = "opus";
      socket.sendText(json(M::NodeSettings{settings}));
    }
  };
  auto s = session();
  ASSERT_TRUE(s);
  s->start(executor, [](PeerLink::Event) -> base::Task<void> { co_return; });

  // One second behind the clock: the first check in wait finds the deadline passed and returns the
  // snapshot without sleeping, closed still false.
  const auto past = clock.steadyNow() - 1s;
  auto snapshot = base::blocking(executor, s->wait(past, [](const Received& r) { return r.closed; }));
  EXPECT_FALSE(snapshot.closed);

  // An hour ahead on a clock this test does not advance, so the waits below can end only through
  // their conditions.
  const auto later = clock.steadyNow() + 3600s;
  auto settings = base::blocking(executor, s->askSettings(later));
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->model, "opus");
  auto again = base::blocking(executor, s->askSettings(later));
  EXPECT_EQ(again, settings);
  // The second askSettings did not wait for its own request to arrive, so the count of 2 has to be
  // polled for.
  ASSERT_TRUE(test_support::eventually([&] {
    auto all = sent();
    return std::count(all.begin(), all.end(), std::string(R"({"type":"node.settings.get"})")) == 2;
  }));

  std::promise<std::optional<wire::WireHello>> greeted;
  // A task of its own, because the test thread has to close the peer while the greeting waits.
  base::spawn(executor, "greeting", [&]() -> base::Task<void> {
    auto waiting = s->greeting(later);
    greeted.set_value(co_await waiting);
  });
  auto future = greeted.get_future();
  // The greeting may or may not be asleep by now. Either way closed meets its condition, and it
  // returns the hello it has, which is none.
  peer()->close();
  ASSERT_EQ(future.wait_for(test_support::kPatience), std::future_status::ready);
  EXPECT_FALSE(future.get());
  EXPECT_TRUE(s->stored().closed);
}

// The probe against peers that answer in different ways.
TEST_F(PeerLinkTest, ProbeAgainstScriptedPeers) {
  wire::WireNodeSettings settings;
  settings.model = "sonnet";
  struct Case {
    const char* name;
    Script script;
    bool advance;  // the probe ends only once its time-out has passed
    std::optional<std::string> failure;
    // Which parts the probe must hold at the end; their contents are not compared.
    bool hello, state, settings;
  };
  const Case cases[] = {
      {"answers all three",
       [&](http::ServerWebSocket& p, const std::string& text) {
         // A probe sends two kinds of text, the auth and the settings request, so a text without
         // "auth" is the request.
         if (text.find("auth") != std::string::npos) {
           p.sendText(json(M::Hello{hello("B", true)}));
           p.sendText(json(M::State{}));
         } else {
           p.sendText(json(M::NodeSettings{settings}));
         }
       },
       false, std::nullopt, true, true, true},
      {"offers no settings",
       [&](http::ServerWebSocket& p, const std::string& text) {
         // The settings request still comes, as the probe sends it after any hello. It goes
         // unanswered here, and hello plus state are enough because the feature is not listed.
         if (text.find("auth") != std::string::npos) {
           p.sendText(json(M::Hello{hello("B", false)}));
           p.sendText(json(M::State{}));
         }
       },
       false, std::nullopt, true, true, false},
      {"hello but never a state",
       [&](http::ServerWebSocket& p, const std::string& text) {
         // With no state the record never settles, so the deadline ends the wait. The hello is
         // there, so from sets no failure.
         if (text.find("auth") != std::string::npos) p.sendText(json(M::Hello{hello("B", true)}));
       },
       true, std::nullopt, true, false, false},
      {"refuses after its hello",
       [&](http::ServerWebSocket& p, const std::string& text) {
         if (text.find("auth") != std::string::npos) {
           p.sendText(json(M::Hello{hello("B", true)}));
           // Settles the probe at once without a state. The hello recorded before it stays in the
           // result beside the failure.
           p.sendText(json(M::Unauthorized{"등록되지 않은 기기예요"}));
         }
       },
       false, "등록되지 않은 기기예요", true, false, false},
      {"closes without a word", [&](http::ServerWebSocket& p, const std::string&) { p.close(); }, false,
       std::string(PeerProbe::kNoAnswer), false, false, false},
      {"says nothing", [](http::ServerWebSocket&, const std::string&) {}, true, std::string(PeerProbe::kLate), false,
       false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard guard(lock);
      script = c.script;
    }
    auto s = session();
    ASSERT_TRUE(s);
    std::promise<PeerProbe> done;
    base::spawn(executor, "probe", [&]() -> base::Task<void> {
      auto looking = PeerProbe::look(s, clock, 8.0, executor);
      done.set_value(co_await looking);
    });
    auto future = done.get_future();
    if (c.advance) {
      // Moves the clock past the time-out once the probe sleeps in its wait.
      ASSERT_TRUE(test_support::eventually([&] {
        if (future.wait_for(0s) == std::future_status::ready) return true;
        // Steps and not one jump: look reads the clock for its deadline when it runs, which may be
        // after some of these steps. A single jump of 9 s made too early would leave the deadline
        // 8 s ahead of a clock that no longer moves.
        clock.advance(1s);
        return false;
      }));
    }
    // When advance is false the clock stands still, so a probe that does not settle never reaches
    // its deadline and fails here.
    ASSERT_EQ(future.wait_for(test_support::kPatience), std::future_status::ready);
    const PeerProbe probe = future.get();
    EXPECT_EQ(probe.failure, c.failure);
    EXPECT_EQ(probe.hello.has_value(), c.hello);
    EXPECT_EQ(probe.state.has_value(), c.state);
    EXPECT_EQ(probe.settings.has_value(), c.settings);
    // The probe closed its link.
    ASSERT_TRUE(test_support::eventually([&] { return s->stored().closed; }));
    std::lock_guard guard(lock);
    // Leaves the next case without this one's peers and texts.
    peers.clear();
    texts.clear();
  }
}

// Through a supervisor that has no local window (no join running): neither the session nor
// the probe tries to connect, and both say why.
TEST(PeerThroughTheSupervisor, NoWindowMeansNotJoined) {
  test_support::TempFolder folder;
  base::ManualClock clock;
  base::BlockingPool pool{clock};
  auto spawner = platform::ProcessSpawner::create().releaseValue();
  auto reactor = http::IoReactor::create(&clock).releaseValue();
  const MeshMark mark{"secret"};
  // No helper can be located and no join is started, which leaves the supervisor without a window.
  // The clock, pool, spawner and reactor are declared before it so that they outlive it.
  auto net = NetSupervisor::create(NetSupervisor::Services{
      .clock = clock,
      .pool = pool,
      .log = {},
      .children = {.spawner = *spawner, .reactor = *reactor, .log = {}},
      .mark = mark,
      .dataDirectory = folder.path(),
      .hostname = "varnel-1f0c2b3a",
      .environment = {},
      .locateHelper = [] { return std::optional<std::string>(); },
      .allowsIncomingPorts = {},
      .deliver = [](const wire::WireNet&) {},
      .account = {}});
  base::SerialExecutor executor{"peer test", clock};
  auto opened = base::blocking(executor, PeerSession::open(*net, "m1", 8));
  ASSERT_TRUE(opened.isError());
  // No status, because no request was made.
  EXPECT_EQ(opened.error(), (Gateway::Unreachable{"기기 네트워크에 들어가 있지 않아요", std::nullopt}));
  // run copies the reason of the failed opening into failure and never reaches look, so the text
  // is the one above.
  const PeerProbe probe = base::blocking(executor, PeerProbe::run(*net, "m1", 8, executor));
  EXPECT_EQ(probe.failure, "기기 네트워크에 들어가 있지 않아요");
  EXPECT_FALSE(probe.hello);
  // Stopped before the end of the scope destroys the services it was given.
  base::blocking(net->executor(), net->stop());
}

}  // namespace VARNEL_UNITY_ID
}  // namespace varnel::kit
