#include "http/websocket/client_websocket.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "base/async/clock.h"
#include "base/testing/eventually.h"
#include "base/testing/loopback_client.h"
#include "http/client/http_client.h"
#include "http/io/io_reactor.h"

namespace varnel::http {
namespace VARNEL_UNITY_ID {

using Opcode = WebSocketCodec::Opcode;

// A peer scripted byte by byte: it listens with a small receive buffer (so what it does not
// read backs up in the client at once), answers the opening handshake as told and then reads
// and writes raw frames.
class ScriptedPeer {
 public:
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;
  ScriptedPeer() {
    listener_ = test_support::listenLoopback(port, 4096);
    EXPECT_GE(listener_, 0);
  }
  ~ScriptedPeer() {
    if (connection) connection->close();
    ::close(listener_);
  }

  // Accepts one client and reads its request head.
  std::string acceptRequest() {
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    connection = Socket::adopt(fd, std::nullopt);
    std::string head;
    while (head.find("\r\n\r\n") == std::string::npos && connection->waitReadable(test_support::kPatienceSeconds)) {
      auto bytes = connection->read(1);
      if (bytes.isError() || !bytes.value()) break;
      head += *bytes.value();
    }
    return head;
  }

  // Accepts and answers 101 with the right key; `after` rides in the same write.
  void acceptUpgrade(std::string_view after = {}) {
    const std::string head = acceptRequest();
    const auto at = head.find("Sec-WebSocket-Key: ");
    ASSERT_NE(at, std::string::npos) << head;
    const std::string key = head.substr(at + 19, head.find("\r\n", at) - at - 19);
    std::string answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                         "Sec-WebSocket-Accept: " + WebSocketCodec::acceptKey(key) + "\r\n\r\n";
    answer += after;
    ASSERT_TRUE(connection->write(answer).isOk());
  }

  // The next frame the client sent, with `masked` telling whether it was masked.
  std::optional<WebSocketCodec::Frame> nextFrame(bool* masked = nullptr) {
    while (true) {
      auto decoded = WebSocketCodec::decode(buffer_, 0);
      if (decoded.isOk() && decoded.value()) {
        if (masked) *masked = decoded.value()->masked;
        buffer_.erase(0, decoded.value()->size);
        return decoded.value()->frame;
      }
      if (!connection->waitReadable(test_support::kPatienceSeconds)) return std::nullopt;
      auto bytes = connection->read(65536);
      if (bytes.isError() || !bytes.value()) return std::nullopt;
      buffer_ += *bytes.value();
    }
  }

  std::uint16_t port = 0;
  std::shared_ptr<Socket> connection;

 private:
  int listener_ = -1;
  std::string buffer_;
};

std::string frame(Opcode opcode, std::string_view payload) {
  return WebSocketCodec::encode(opcode, payload, true, std::nullopt);
}

class ClientWebSocketTest : public ::testing::Test {
 protected:
  void SetUp() override { reactor = IoReactor::create(&clock).releaseValue(); }
  void TearDown() override {
    if (socket) socket->close();
    settle();
  }

  ClientWebSocket::Opened open(std::uint16_t port, double timeout = 30, std::size_t limit = 8388608,
                               std::function<void()> whileWaiting = {}) {
    std::promise<ClientWebSocket::Opened> promise;
    auto future = promise.get_future();
    ClientWebSocket::connect(*reactor, {"127.0.0.1", port, "/peer/a/ws", {{"X-Varnel-Mesh", "s"}}}, timeout, limit,
                             [&promise](ClientWebSocket::Opened opened) { promise.set_value(std::move(opened)); });
    if (whileWaiting) whileWaiting();
    EXPECT_EQ(future.wait_for(test_support::kPatience), std::future_status::ready);
    auto opened = future.get();
    if (opened.isOk()) socket = opened.value();
    return opened;
  }

  // Opens to `peer`, which answers 101 with the right key and `after` in the same write.
  ClientWebSocket::Opened openUpgraded(ScriptedPeer& peer, std::size_t limit = 8388608,
                                       const std::string& after = {}) {
    return open(peer.port, 30, limit, [&] { peer.acceptUpgrade(after); });
  }

  // Runs until the reactor has done what was posted before.
  void settle() {
    std::promise<void> done;
    if (reactor->post([&] { done.set_value(); })) done.get_future().wait();
  }

  void startRecording() {
    socket->start({.onMessage =
                       [this](WebSocketMessage message) {
                         std::lock_guard guard(lock);
                         received.push_back(std::move(message));
                       },
                   .onClose = [this] {
                     std::lock_guard guard(lock);
                     events.push_back("closed after " + std::to_string(received.size()));
                   }});
  }
  std::vector<std::string> recordedEvents() {
    std::lock_guard guard(lock);
    return events;
  }
  std::vector<WebSocketMessage> recordedMessages() {
    std::lock_guard guard(lock);
    return received;
  }

  base::ManualClock clock;
  std::unique_ptr<IoReactor> reactor;
  std::shared_ptr<ClientWebSocket> socket;
  std::mutex lock;
  std::vector<WebSocketMessage> received;
  std::vector<std::string> events;
};

// How a connect that does not end in an open socket is reported, the same by this client and
// by the blocking one (WebSocket::connect): they share the handshake.
TEST_F(ClientWebSocketTest, ConnectFailures) {
  struct Case {
    const char* name;
    std::string answer;  // what the peer writes back, then it closes
    WebSocketConnectFailure expected;
  };
  const Case cases[] = {
      {"refusal keeps status and trimmed body",
       "HTTP/1.1 403 Forbidden\r\nContent-Length: 13\r\n\r\n  no pass \n\r\n ",
       {WebSocketConnectFailure::Kind::Refused, 403, "no pass"}},
      {"refusal read until close",
       "HTTP/1.1 502 Bad Gateway\r\n\r\nnot there\n",
       {WebSocketConnectFailure::Kind::Refused, 502, "not there"}},
      {"refusal with an empty body", "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n",
       {WebSocketConnectFailure::Kind::Refused, 404, ""}},
      {"wrong accept key",
       "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
       "Sec-WebSocket-Accept: bm9wZQ==\r\n\r\n",
       {WebSocketConnectFailure::Kind::Unreachable, 0, "WebSocket 인사가 맞지 않아요"}},
      {"refusal trimmed of every kind of space",
       "HTTP/1.1 409 Conflict\r\n\r\n\xe3\x80\x80" "busy\xc2\xa0\n",
       {WebSocketConnectFailure::Kind::Refused, 409, "busy"}},
      {"closed before the head", "HTTP/1.1 101",
       {WebSocketConnectFailure::Kind::Unreachable, 0, HTTPClientFailure::closed().description()}},
  };
  for (const bool blocking : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (blocking ? ", blocking client" : ""));
      ScriptedPeer peer;
      std::string request;
      const auto answer = [&] {
        request = peer.acceptRequest();
        ASSERT_TRUE(peer.connection->write(c.answer).isOk());
        peer.connection->close();
      };
      std::optional<WebSocketConnectFailure> failure;
      if (blocking) {
        auto connecting = std::async(std::launch::async, [&] {
          return WebSocket::connect("127.0.0.1", peer.port, "/peer/a/ws", {{"X-Varnel-Mesh", "s"}}, 30);
        });
        answer();
        ASSERT_EQ(connecting.wait_for(test_support::kPatience), std::future_status::ready);
        auto connected = connecting.get();
        ASSERT_TRUE(connected.isError());
        failure = connected.error();
      } else {
        auto opened = open(peer.port, 30, 8388608, answer);
        ASSERT_TRUE(opened.isError());
        failure = opened.error();
      }
      EXPECT_EQ(failure, c.expected);
      EXPECT_NE(request.find("GET /peer/a/ws HTTP/1.1\r\n"), std::string::npos) << request;
      EXPECT_NE(request.find("X-Varnel-Mesh: s\r\n"), std::string::npos) << request;
    }
  }
}

TEST_F(ClientWebSocketTest, ConnectToNothingIsUnreachable) {
  std::uint16_t closedPort = 0;
  {
    ScriptedPeer gone;
    closedPort = gone.port;
  }
  auto opened = open(closedPort);
  ASSERT_TRUE(opened.isError());
  EXPECT_EQ(opened.error(),
            (WebSocketConnectFailure{WebSocketConnectFailure::Kind::Unreachable, 0,
                                     HTTPClientFailure::connect("127.0.0.1:" + std::to_string(closedPort)).description()}));
}

// A peer that takes the connection and never answers: the time-out on the reactor's clock ends
// the connect, and not before.
TEST_F(ClientWebSocketTest, SilentPeerTimesOutOnTheClock) {
  ScriptedPeer peer;
  std::promise<ClientWebSocket::Opened> promise;
  auto future = promise.get_future();
  ClientWebSocket::connect(*reactor, {"127.0.0.1", peer.port, "/ws", {}}, 40, 8388608,
                           [&promise](ClientWebSocket::Opened opened) { promise.set_value(std::move(opened)); });
  peer.acceptRequest();
  settle();
  clock.advance(std::chrono::milliseconds(39900));
  reactor->wake();
  settle();
  EXPECT_EQ(future.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  clock.advance(std::chrono::milliseconds(100));
  reactor->wake();
  ASSERT_EQ(future.wait_for(test_support::kPatience), std::future_status::ready);
  auto opened = future.get();
  ASSERT_TRUE(opened.isError());
  EXPECT_EQ(opened.error(),
            (WebSocketConnectFailure{WebSocketConnectFailure::Kind::Unreachable, 0,
                                     HTTPClientFailure::timeout(40).description()}));
}

// A far end that goes silent (its PC gone without a close) is pinged after `every` seconds
// of silence and the link closed after as many again; one that answers stays open.
TEST_F(ClientWebSocketTest, ASilentPeerIsPingedThenClosed) {
  ScriptedPeer peer;
  auto opened = openUpgraded(peer);
  ASSERT_TRUE(opened.isOk()) << opened.error().description();
  startRecording();
  socket->keepAlive(15);
  settle();
  const auto advance = [&](std::chrono::milliseconds by) {
    clock.advance(by);
    reactor->wake();
    settle();
  };
  // An answer within the time keeps the link: the peer speaks, so no ping is owed yet.
  advance(std::chrono::milliseconds(14000));
  ASSERT_TRUE(peer.connection->write(frame(Opcode::Text, "still here")).isOk());
  ASSERT_TRUE(test_support::eventually([&] { return recordedMessages().size() == 1; }));
  advance(std::chrono::milliseconds(14000));  // 14 s after it spoke: nothing sent yet
  advance(std::chrono::milliseconds(1500));   // past 15 s of silence: a ping
  auto ping = peer.nextFrame();
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->opcode, Opcode::Ping);
  EXPECT_TRUE(recordedEvents().empty());
  advance(std::chrono::milliseconds(14000));
  EXPECT_TRUE(recordedEvents().empty()) << "closed before the ping's time ran out";
  advance(std::chrono::milliseconds(1500));
  ASSERT_TRUE(test_support::eventually([&] { return !recordedEvents().empty(); }));
  EXPECT_EQ(recordedEvents(), std::vector<std::string>{"closed after 1"});
  EXPECT_TRUE(socket->isClosed());
}

// What the peer sends before start() (even in the handshake's own write) is delivered after
// it, in order; pings are answered with pongs; the client masks every frame; the peer's close
// comes after every message.
TEST_F(ClientWebSocketTest, HeldUntilStartThenDeliveredInOrder) {
  ScriptedPeer peer;
  auto opened = openUpgraded(peer, 8388608, frame(Opcode::Text, "one") + frame(Opcode::Ping, "p"));
  ASSERT_TRUE(opened.isOk()) << opened.error().description();
  ASSERT_TRUE(peer.connection->write(frame(Opcode::Binary, "two") + frame(Opcode::Text, "three")).isOk());
  settle();
  EXPECT_TRUE(recordedMessages().empty());
  ASSERT_TRUE(socket->sendText("first"));
  bool masked = false;
  auto sent = peer.nextFrame(&masked);
  ASSERT_TRUE(sent);
  EXPECT_EQ(*sent, (WebSocketCodec::Frame{Opcode::Text, true, "first"}));
  EXPECT_TRUE(masked);

  startRecording();
  auto pong = peer.nextFrame(&masked);
  ASSERT_TRUE(pong);
  EXPECT_EQ(*pong, (WebSocketCodec::Frame{Opcode::Pong, true, "p"}));
  EXPECT_TRUE(masked);
  ASSERT_TRUE(peer.connection->write(frame(Opcode::Close, WebSocketClose::payload(1000, "bye"))).isOk());
  auto echo = peer.nextFrame();
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->opcode, Opcode::Close);
  ASSERT_TRUE(test_support::eventually([&] { return !recordedEvents().empty(); }));
  EXPECT_EQ(recordedMessages(), (std::vector<WebSocketMessage>{WebSocketMessage::text("one"),
                                                               WebSocketMessage::binary("two"),
                                                               WebSocketMessage::text("three")}));
  EXPECT_EQ(recordedEvents(), std::vector<std::string>{"closed after 3"});
  EXPECT_TRUE(socket->isClosed());
  EXPECT_FALSE(socket->sendText("late"));
}

// A peer that stops reading: the queue grows to the limit and no further; the send that would
// pass it closes the connection. Either way this side closes one that does not read, the
// close frame follows the frame it cut into and names its code: the peer that reads on finds
// it before the end, and onClose comes once it is out.
TEST_F(ClientWebSocketTest, ACloseBehindAPeerThatStopsReadingCarriesItsCode) {
  struct Case {
    const char* name;
    bool overTheLimit;  // else close() once the reactor holds frames
    std::string closePayload;
  };
  const Case cases[] = {
      {"a send over the limit", true, WebSocketClose::payload(WebSocketClose::policy, "too slow")},
      {"close() with frames waiting", false, WebSocketClose::payload(WebSocketClose::goingAway, "stopping")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    events.clear();
    received.clear();
    ScriptedPeer peer;
    const std::size_t limit = 256 * 1024;
    auto opened = openUpgraded(peer, limit);
    ASSERT_TRUE(opened.isOk());
    startRecording();
    const std::string chunk(16 * 1024, 'x');
    if (c.overTheLimit) {
      std::size_t sent = 0;
      bool refused = false;
      // Bounded: the kernel's buffers hold a few MiB at most.
      while (sent < (std::size_t{1} << 30)) {
        if (!socket->sendText(chunk)) {
          refused = true;
          break;
        }
        sent += chunk.size();
        EXPECT_LE(socket->queuedBytes(), limit);
      }
      ASSERT_TRUE(refused);
    } else {
      // Until the kernel's buffers are full and the reactor holds the rest (bounded as above).
      for (std::size_t sent = 0; socket->queuedBytes() == 0 && sent < (std::size_t{1} << 30); sent += chunk.size()) {
        ASSERT_TRUE(socket->sendText(chunk));
        settle();
      }
      ASSERT_GT(socket->queuedBytes(), 0u);
      socket->close(WebSocketClose::goingAway, "stopping");
    }
    EXPECT_TRUE(socket->isClosed());
    EXPECT_FALSE(socket->sendText("x"));
    std::optional<WebSocketCodec::Frame> last;
    while (auto next = peer.nextFrame()) {
      last = next;
      if (next->opcode == Opcode::Close) break;
      EXPECT_EQ(next->payload, chunk) << "a torn frame";
    }
    ASSERT_TRUE(last);
    EXPECT_EQ(*last, (WebSocketCodec::Frame{Opcode::Close, true, c.closePayload}));
    ASSERT_TRUE(test_support::eventually([&] { return !recordedEvents().empty(); }));
    socket.reset();
  }
}

// finish(): at once when nothing waits; with frames stuck behind a peer that does not read,
// at the grace on the reactor's clock, not before.
TEST_F(ClientWebSocketTest, FinishClosesAfterTheGrace) {
  {
    ScriptedPeer peer;
    ASSERT_TRUE(openUpgraded(peer).isOk());
    startRecording();
    socket->finish(2.0);
    auto close = peer.nextFrame();
    ASSERT_TRUE(close);
    EXPECT_EQ(close->opcode, Opcode::Close);
    ASSERT_TRUE(test_support::eventually([&] { return !recordedEvents().empty(); }));
  }
  events.clear();
  ScriptedPeer peer;
  ASSERT_TRUE(openUpgraded(peer, 64 << 20).isOk());
  startRecording();
  const std::string chunk(64 * 1024, 'y');
  // Fill the kernel's buffers until the reactor holds some of it.
  ASSERT_TRUE(test_support::eventually([&] {
    socket->sendText(chunk);
    settle();
    return socket->queuedBytes() > 0;
  }));
  socket->finish(2.0);
  EXPECT_FALSE(socket->sendText("after finish"));
  settle();
  clock.advance(std::chrono::milliseconds(1990));
  reactor->wake();
  settle();
  EXPECT_TRUE(recordedEvents().empty());
  clock.advance(std::chrono::milliseconds(10));
  reactor->wake();
  ASSERT_TRUE(test_support::eventually([&] { return !recordedEvents().empty(); }));
}

// A socket nobody holds any more stays open until closed: its watch keeps it.
TEST_F(ClientWebSocketTest, ReleasedSocketStaysOpen) {
  ScriptedPeer peer;
  ASSERT_TRUE(openUpgraded(peer).isOk());
  std::weak_ptr<ClientWebSocket> weak = socket;
  socket->sendText("still here");
  socket.reset();
  auto got = peer.nextFrame();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->payload, "still here");
  auto again = weak.lock();
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->isClosed());
  again->close();
  auto close = peer.nextFrame();
  ASSERT_TRUE(close);
  EXPECT_EQ(close->opcode, Opcode::Close);
}

}  // namespace VARNEL_UNITY_ID
}  // namespace varnel::http
