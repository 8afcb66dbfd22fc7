// The screen route against a real node, a private Xvfb and the real `varnel-screen`.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <fstream>
#include <thread>

#include "base/async/blocking.h"
#include "base/async/clock.h"
#include "base/testing/eventually.h"
#include "base/testing/temp_folder.h"
#include "http/client/http_client.h"
#include "http/websocket/websocket.h"
#include "node/kit/access/admin_secret.h"
#include "node/kit/client/recording_socket_testing.h"
#include "node/kit/client/client_desk.h"
#include "node/kit/node/node.h"
#include "node/kit/node/test_probe.h"
#include "node/kit/server/node_server.h"
#include "node/kit/books/books_desk.h"
#include "node/wire/message/client_message.h"
#include "node/wire/message/server_message.h"
#include "node/wire/state/wire_node_settings.h"
#include "screen/testing/xvfb_server.h"

namespace varnel::kit {
namespace VARNEL_UNITY_ID {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A viewer: a WebSocket client whose messages a thread of its own collects.
class Viewer {
 public:
  explicit Viewer(std::shared_ptr<http::WebSocket> socket) : socket_(std::move(socket)) {
    reader_ = std::thread([this] {
      for (;;) {
        {
          std::unique_lock lock(mutex_);
          changed_.wait(lock, [&] { return !paused_; });
        }
        auto message = socket_->receive();
        if (!message) {
          std::lock_guard guard(mutex_);
          ended_ = true;
          changed_.notify_all();
          break;
        }
        std::lock_guard guard(mutex_);
        messages_.push_back(std::move(*message));
        changed_.notify_all();
      }
    });
  }
  ~Viewer() {
    pause(false);
    socket_->close();
    reader_.join();
  }
  // Waits (with a deadline) until the node ended the connection; the code and reason of its
  // close frame, when it sent one.
  std::optional<std::pair<std::uint16_t, std::string>> waitForTheEnd() {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, test_support::kPatience, [&] { return ended_; });
    return ended_ ? socket_->peerClose() : std::nullopt;
  }
  void send(const std::string& text) { socket_->sendText(text); }
  // A paused viewer stops reading (after the message it is reading now).
  void pause(bool paused) {
    std::lock_guard guard(mutex_);
    paused_ = paused;
    changed_.notify_all();
  }
  // Waits (with a deadline) for a message that matches; true when one came.
  bool waitFor(const std::function<bool(const http::WebSocketMessage&)>& match, std::chrono::seconds patience = 30s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, patience, [&] {
      for (const auto& m : messages_)
        if (match(m)) return true;
      return false;
    });
  }
  void clear() {
    std::lock_guard guard(mutex_);
    messages_.clear();
  }
  std::size_t count(const std::function<bool(const http::WebSocketMessage&)>& match) {
    std::lock_guard guard(mutex_);
    return static_cast<std::size_t>(std::count_if(messages_.begin(), messages_.end(), match));
  }

 private:
  std::shared_ptr<http::WebSocket> socket_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<http::WebSocketMessage> messages_;
  bool paused_ = false;
  bool ended_ = false;
  std::thread reader_;
};

bool isVideo(const http::WebSocketMessage& m, bool keyOnly = false) {
  return m.kind == http::WebSocketMessage::Kind::Binary && m.data.size() >= 14 && m.data[0] == 1 &&
         (!keyOnly || (m.data[1] & 1) != 0);
}

// A real node, a private display and the real helper; on the system clock, or on a manual
// one for the rules the node times.
template <class NodeClock>
class ScreenRouteFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(xvfb.running()) << xvfb.failure();
    helperPath = folder.path() / "varnel-screen";
    fs::create_symlink(VARNEL_SCREEN_PROGRAM, helperPath);
    NodeFolders folders{folder.path() / "data", folder.path() / "settings", folder.path() / "p"};
    fs::create_directories(folders.settingsDirectory);
    Node::Configuration configuration;
    configuration.environment = {{"DISPLAY", xvfb.display()}, {"PATH", "/usr/bin:/bin"}};
    configuration.screenHelperPath = helperPath.string();
    // The log outlives the fixture: the helper's log reader is a thread of its own, which may
    // write a last line after the node is gone.
    node = Node::create(folders, configuration, clock, pool,
                        platform::LogLines{[log = log](platform::LogLevel, const std::string& line) {
                          std::lock_guard guard(log->lock);
                          log->lines.push_back(line);
                        }});
    server = std::make_unique<NodeServer>(node, AdminSecret::loadOrCreate(folders.dataDirectory).value(),
                                          std::nullopt, pool, platform::LogLines{});
    port = server->start("127.0.0.1", 0).value();
    token = node->areas().pairing.pair(node->areas().pairing.issueCode(), "test").value().token;
  }
  void TearDown() override {
    if (server) server->stop();
  }
  base::Result<std::shared_ptr<http::WebSocket>, http::WebSocketConnectFailure> connect(
      std::map<std::string, std::string> headers) {
    return http::WebSocket::connect("127.0.0.1", port, "/screen", headers, test_support::kPatienceSeconds);
  }
  std::unique_ptr<Viewer> viewer() {
    auto socket = connect({{"Authorization", "Bearer " + token}});
    EXPECT_TRUE(socket.isOk()) << (socket.isError() ? socket.error().description() : "");
    return socket.isOk() ? std::make_unique<Viewer>(socket.value()) : nullptr;
  }
  std::string x(const std::string& command) { return screen::testing::runWithDisplay(xvfb.display(), command); }

  bool logged(const std::string& line) {
    std::lock_guard guard(log->lock);
    return std::find(log->lines.begin(), log->lines.end(), line) != log->lines.end();
  }

  screen::testing::XvfbServer xvfb{"1280x720x24"};
  test_support::TempFolder folder;
  fs::path helperPath;
  NodeClock clock;
  struct Log {
    std::mutex lock;
    std::vector<std::string> lines;
  };
  std::shared_ptr<Log> log = std::make_shared<Log>();
  base::BlockingPool pool{clock};
  NodeOwner node;
  std::unique_ptr<NodeServer> server;
  std::uint16_t port = 0;
  std::string token;
};

using ScreenRouteTest = ScreenRouteFixture<base::SystemClock>;
using ScreenRouteTimedTest = ScreenRouteFixture<base::ManualClock>;

// With the helper found and the display reachable, the state carries a ready record and the
// hello the screen's names; never the secure desktop or the input-source switch, which this
// PC does not have.
TEST_F(ScreenRouteTest, TheStateAndTheHelloTellClientsTheScreenCanBeServed) {
  using State = wire::WireScreenReadiness::State;
  ASSERT_TRUE(test_support::eventually([&] {
    auto state = base::blocking(node->executor(), [&] { return NodeProbe::state(*node); });
    return state.screen == wire::WireScreenReadiness{.state = State::Ready};
  }));
  auto socket = std::make_shared<testing::RecordingSocket>();
  auto client = ClientConnection::create(socket, {.onThisPC = true}, clock);
  base::blocking(node->executor(), node->areas().clientDesk.connect(client));
  base::blocking(node->executor(),
                 node->areas().clientDesk.receive(
                     wire::ClientMessage::Auth{node->areas().pairing.issueAppToken("테스트", "screen").value().token},
                     client));
  ASSERT_GE(socket->frames().size(), 2u);
  const wire::ServerMessage first = wire::ServerMessage::decode(socket->frames().at(0)).value();
  const auto* hello = first.as<wire::ServerMessage::Hello>();
  ASSERT_NE(hello, nullptr);
  ASSERT_TRUE(hello->hello.features.has_value());
  const auto& names = *hello->hello.features;
  auto has = [&](const char* name) { return std::find(names.begin(), names.end(), name) != names.end(); };
  EXPECT_TRUE(has("screenReadiness"));
  EXPECT_TRUE(has("screenVideo"));
  EXPECT_TRUE(has("screenMonitors"));
  EXPECT_FALSE(has("screenSecureDesktop"));
  EXPECT_FALSE(has("screenInputSource"));
  const wire::ServerMessage second = wire::ServerMessage::decode(socket->frames().at(1)).value();
  const auto* state = second.as<wire::ServerMessage::State>();
  ASSERT_NE(state, nullptr);
  EXPECT_EQ(state->state.screen, wire::WireScreenReadiness{.state = State::Ready});
}

TEST_F(ScreenRouteTest, AnswersEachRefusalBeforeTheUpgrade) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::map<std::string, std::string> headers;
    int status;
    std::string text;
  };
  const std::map<std::string, std::string> paired{{"Authorization", "Bearer " + token}};
  const Case cases[] = {
      {"no token", [] {}, {}, 401, "짝지은 기기만 화면을 볼 수 있어요"},
      {"wrong token", [] {}, {{"Authorization", "Bearer nope"}}, 401, "짝지은 기기만 화면을 볼 수 있어요"},
      {"guest marks are not a token", [] {}, {{"X-Varnel-Guest", "1"}, {"X-Varnel-Mesh", "x"}}, 401,
       "짝지은 기기만 화면을 볼 수 있어요"},
      // A share guest, even marked with this run's secret, is no paired device and no other PC.
      {"a share guest of this run",
       [] {},
       {{"X-Varnel-Guest", node->areas().mark.secret()},
        {"X-Varnel-Guest-Account", "6f1c2a9e-3b4d-4e5f-8a7b-9c0d1e2f3a4b"},
        {"X-Varnel-Guest-Name", "guest"}},
       401,
       "짝지은 기기만 화면을 볼 수 있어요"},
      {"a share guest of this run with the mesh mark too",
       [] {},
       {{"X-Varnel-Guest", node->areas().mark.secret()}, {"X-Varnel-Mesh", node->areas().mark.secret()}},
       401,
       "짝지은 기기만 화면을 볼 수 있어요"},
      {"sharing off",
       [&] {
         wire::WireNodeSettingsChange change;
         change.allowScreen = false;
         base::blocking(node->executor(), node->areas().books.changeSettings(change, nullptr));
       },
       paired, 403, "이 PC는 원격 화면을 꺼 두었어요"},
      {"no helper",
       [&] {
         wire::WireNodeSettingsChange change;
         change.allowScreen = true;
         base::blocking(node->executor(), node->areas().books.changeSettings(change, nullptr));
         fs::remove(helperPath);
       },
       paired, 503, "이 PC에는 화면 도우미(varnel-screen)가 없어요"},
      {"helper cannot start",
       [&] {
         std::ofstream(helperPath) << std::string(64, '\x7f');
         ::chmod(helperPath.c_str(), 0755);
       },
       paired, 503, "화면 도우미를 띄우지 못했어요"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    auto answer = connect(c.headers);
    ASSERT_TRUE(answer.isError());
    EXPECT_EQ(answer.error().status, c.status);
    EXPECT_EQ(answer.error().reason, c.text);
  }
  // Another PC: the node is in no device network.
  auto relayed = http::WebSocket::connect("127.0.0.1", port, "/screen?machine=m1&token=" + token, {}, 30);
  ASSERT_TRUE(relayed.isError());
  EXPECT_EQ(relayed.error().status, 502);
  fs::remove(helperPath);
  fs::create_symlink(VARNEL_SCREEN_PROGRAM, helperPath);
  auto opened = http::WebSocket::connect("127.0.0.1", port, "/screen?token=" + token, {}, 30);
  EXPECT_TRUE(opened.isOk());
}

TEST_F(ScreenRouteTest, FramesReachTheViewerAndItsInputAndClipboardReachThePC) {
  auto a = viewer();
  ASSERT_TRUE(a);
  a->send(R"({"t":"start","fps":30})");
  ASSERT_TRUE(a->waitFor([](const auto& m) { return m.kind == http::WebSocketMessage::Kind::Binary && m.data[0] == 3; }));
  x("xsetroot -solid red");
  ASSERT_TRUE(a->waitFor([](const auto& m) { return isVideo(m, true); }));
  // Input: the pointer moves on the PC.
  a->send(R"({"t":"move","x":123,"y":45})");
  EXPECT_TRUE(test_support::eventually([&] { return x("xdotool getmouselocation").starts_with("x:123 y:45 "); }, 30s));
  // The clipboard both ways.
  a->send(R"({"t":"clipboard","text":"보는 쪽에서"})");
  EXPECT_TRUE(test_support::eventually([&] { return x("timeout 5 xclip -o -selection clipboard") == "보는 쪽에서"; }, 30s));
  x("printf 'from the PC' | timeout 5 xclip -i -selection clipboard -loops 1 &");
  EXPECT_TRUE(a->waitFor([](const auto& m) {
    return m.kind == http::WebSocketMessage::Kind::Text && m.data == R"({"t":"clipboard","text":"from the PC"})";
  }));
  // A ping is answered by the node.
  a->send(R"({"t":"ping","c":"n1"})");
  EXPECT_TRUE(a->waitFor([](const auto& m) { return m.data.starts_with(R"({"c":"n1","h":)"); }));
}

// A viewer's token was checked once, as it opened: removing its device ends it with 1008,
// and the viewer of another device goes on.
TEST_F(ScreenRouteTest, ARemovedDeviceEndsItsViewerAndNoOther) {
  Pairing& pairing = node->areas().pairing;
  const std::string phone = pairing.pair(pairing.issueCode(), "phone").value().token;
  auto removed = viewer();
  auto socket = connect({{"Authorization", "Bearer " + phone}});
  ASSERT_TRUE(removed && socket.isOk());
  Viewer kept(socket.value());
  const auto isMonitors = [](const auto& m) { return m.kind == http::WebSocketMessage::Kind::Binary && m.data[0] == 3; };
  for (Viewer* each : {removed.get(), &kept}) {
    each->send(R"({"t":"start","fps":30})");
    ASSERT_TRUE(each->waitFor(isMonitors));
  }
  const std::optional<Pairing::Device> laptop = pairing.authenticate(token);
  ASSERT_TRUE(laptop);
  ASSERT_TRUE(pairing.revoke(laptop->id).isOk());
  EXPECT_EQ(removed->waitForTheEnd(),
            std::make_optional(std::make_pair(http::WebSocketClose::policy, std::string("token revoked"))));
  kept.clear();
  x("xsetroot -solid green");
  EXPECT_TRUE(kept.waitFor([](const auto& m) { return isVideo(m); })) << "the phone's viewer still gets frames";
}

long residentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  return 0;
}

// A viewer that stops reading for 10 s while the whole screen changes: the node's memory
// stays flat, the other viewer keeps its frame rate (against its own rate while both read,
// in the same run, so a slow machine or a sanitizer moves both alike), and the slow one
// resumes at a key frame once it reads again.
// (A stall within what the kernel buffers shows only the first two.)
TEST_F(ScreenRouteTest, ASlowViewerKeepsMemoryFlatAndTheOtherViewersRate) {
  auto fast = viewer();
  auto slow = viewer();
  ASSERT_TRUE(fast && slow);
  fast->send(R"({"t":"start","fps":30,"maxWidth":1280})");
  // The screen changes all the time, for as long as the test runs (however slow the machine):
  // the painter stops once its file is gone, which the temporary folder's removal also does
  // on a path that fails early.
  const fs::path painting = folder.path() / "painting";
  std::ofstream(painting).put('\n');
  x("(while [ -e '" + painting.string() + "' ]; do xsetroot -solid red; xsetroot -solid blue; done) "
    ">/dev/null 2>&1 &");
  ASSERT_TRUE(slow->waitFor([](const auto& m) { return isVideo(m, true); }));
  ASSERT_TRUE(fast->waitFor([](const auto& m) { return isVideo(m, true); }));
  // The fast viewer's frames per second over `window`.
  const auto rate = [&](std::chrono::seconds window) {
    const std::size_t before = fast->count([](const auto& m) { return isVideo(m); });
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(window);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return (fast->count([](const auto& m) { return isVideo(m); }) - before) / seconds;
  };
  const double bothReading = rate(4s);
  slow->pause(true);
  std::this_thread::sleep_for(2s);  // the slow viewer's buffers fill
  const long before = residentKiB();
  const double oneStalled = rate(8s);
  const long after = residentKiB();
  std::printf("slow viewer: RSS %ld -> %ld KiB, other viewer %.1f frames/s (%.1f while both read)\n", before, after,
              oneStalled, bothReading);
#if !defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer keeps freed blocks in quarantine, so the resident size grows with every
  // frame made and dropped; the bound is read in the other builds.
  EXPECT_LT(after - before, 16 * 1024);
#endif
  ASSERT_GT(bothReading, 0.0);
  // A viewer held up by the stalled one falls to a fraction of its rate; on a loaded machine
  // two windows in a row differ by a third.
  EXPECT_GT(oneStalled, 0.5 * bothReading) << "a stalled viewer slowed the other one down";
  // It reads again and pictures flow on. (On loopback the kernel's buffers may take the
  // whole stall; dropping and the key frame it resumes at are the stream tests'.)
  slow->pause(false);
  const std::size_t slowVideo = slow->count([](const auto& m) { return isVideo(m); });
  EXPECT_TRUE(test_support::eventually(
      [&] { return slow->count([](const auto& m) { return isVideo(m); }) > slowVideo + 10; }, 30s));
  fs::remove(painting);
}

// A 1280x720 picture of noise as an X bitmap: a picture the encoder cannot make small.
void writeNoise(const fs::path& path, unsigned seed) {
  std::ofstream out(path);
  out << "#define noise_width 1280\n#define noise_height 720\nstatic unsigned char noise_bits[] = "
         "{\n";
  unsigned state = seed * 2654435761u + 1;
  for (int i = 0; i < 1280 * 720 / 8; ++i) {
    state = state * 1664525u + 1013904223u;
    char hex[8];
    std::snprintf(hex, sizeof hex, "0x%02x,", (state >> 24) & 0xff);
    out << hex << (i % 16 == 15 ? "\n" : "");
  }
  out << "};\n";
}

// A viewer that stops reading (and pings on, as the web app does) while the screen changes:
// the stream's own bound closes it, once its outbox is full, with its log line and 1008
// "too slow"; the server's 30 s write deadline, which came first and silently, does not.
TEST_F(ScreenRouteTimedTest, AViewerThatStopsReadingIsClosedByTheStreamsBoundWithItsCode) {
  auto stalled = viewer();
  ASSERT_TRUE(stalled);
  stalled->send(R"({"t":"start","fps":30,"maxWidth":1280})");
  const fs::path painting = folder.path() / "painting";
  std::ofstream(painting).put('\n');
  writeNoise(folder.path() / "a.xbm", 1);
  writeNoise(folder.path() / "b.xbm", 2);
  x("(while [ -e '" + painting.string() + "' ]; do xsetroot -bitmap '" +
    (folder.path() / "a.xbm").string() + "'; xsetroot -bitmap '" +
    (folder.path() / "b.xbm").string() + "'; done) >/dev/null 2>&1 &");
  ASSERT_TRUE(stalled->waitFor([](const auto& m) { return isVideo(m, true); }));
  stalled->pause(true);
  const std::string line = "영상 원격 화면 하나가 너무 밀려 닫았어요";
  // Each step: a ping, a turn of the reactor (a request), and a second of the node's clock,
  // once the line is not there yet: the close frame's own grace (2 s) is never used up.
  const bool closedByTheStream = test_support::eventually([&] {
    stalled->send(R"({"t":"ping","c":"p"})");
    (void)http::HTTPClient::send("127.0.0.1", port, "GET", "/api/info", {}, "",
                                 test_support::kPatienceSeconds);
    if (logged(line)) return true;
    clock.advance(std::chrono::seconds(1));
    return false;
  });
  fs::remove(painting);
  EXPECT_TRUE(closedByTheStream) << "no log line of the stream's bound";
  // It reads again: what the node had begun, then its close.
  stalled->pause(false);
  EXPECT_EQ(stalled->waitForTheEnd(),
            std::make_optional(std::pair<std::uint16_t, std::string>(1008, "too slow")));
}

}  // namespace VARNEL_UNITY_ID
}  // namespace varnel::kit
