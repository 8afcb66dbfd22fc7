#include "http/server/server_websocket.h"

#include <gtest/gtest.h>

#include "base/async/clock.h"

#include <malloc.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdio>
#include <condition_variable>
#include <mutex>
#include <future>
#include <thread>

#include "http/client/http_client.h"
#include "http/server/http_connection.h"
#include "http/websocket/websocket.h"
#include "http/io/socket_testing.h"

#include "base/testing/eventually.h"
#include "base/testing/loopback_client.h"

namespace varnel::http {
namespace VARNEL_UNITY_ID {

using namespace std::chrono_literals;
using Opcode = WebSocketCodec::Opcode;


// A server whose WebSockets run `onOpen` once upgraded and hand messages to `onMessage`.
class WebSocketServerTest : public ::testing::Test {
 protected:
  using OnMessage = std::function<void(ServerWebSocket&, WebSocketMessage)>;

  void start(OnMessage onMessage, std::size_t limit = ServerWebSocket::kClientLimit,
             std::function<void(ServerWebSocket&)> onOpen = {}) {
    server = std::make_unique<HTTPServer>(
        HTTPServer::Options{.limits = limits, .clock = &clock},
        [this, onMessage, limit, onOpen](std::shared_ptr<HTTPConnection> connection, HTTPServer::Request request) {
          auto holder = std::make_shared<std::weak_ptr<ServerWebSocket>>();
          auto socket = ServerWebSocket::accept(
              *connection, request,
              {.onMessage =
                   [holder, onMessage](WebSocketMessage message) {
                     if (auto self = holder->lock()) onMessage(*self, std::move(message));
                   },
               .onClose = [this] { ++closes; }},
              limit, probation, maxMessage);
          if (!socket) return;
          *holder = socket;
          std::lock_guard guard(lock);
          sockets.push_back(socket);
          if (onOpen) onOpen(*socket);
        });
    port = server->start().value();
  }

  std::shared_ptr<ServerWebSocket> firstSocket() {
    std::shared_ptr<ServerWebSocket> first;
    test_support::eventually([&] {
      std::lock_guard guard(lock);
      if (!sockets.empty()) first = sockets.front();
      return first != nullptr;
    });
    return first;
  }

  std::shared_ptr<WebSocket> client() {
    auto connected = WebSocket::connect("127.0.0.1", port, "/ws", {}, test_support::kPatienceSeconds);
    EXPECT_TRUE(connected.isOk()) << connected.error().description();
    return connected.isOk() ? connected.value() : nullptr;
  }

  HTTPServer::Limits limits{};
  ServerWebSocket::Probation probation{};
  std::size_t maxMessage = WebSocketCodec::maxPayload;
  base::ManualClock clock;
  void advance(double seconds) {
    clock.advance(std::chrono::duration_cast<base::Clock::Duration>(std::chrono::duration<double>(seconds)));
  }
  std::unique_ptr<HTTPServer> server;
  std::uint16_t port = 0;
  std::mutex lock;
  std::vector<std::shared_ptr<ServerWebSocket>> sockets;
  std::atomic<int> closes{0};
};


// A client's upgrade of "/ws", with the sample key of the WebSocket handshake.
constexpr std::string_view kUpgradeRequest =
    "GET /ws HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";

// Connects and upgrades byte by byte, reading exactly the 101 head.
std::shared_ptr<Socket> rawUpgrade(std::uint16_t port) {
  auto socket = Socket::connect("127.0.0.1", port).releaseValue();
  EXPECT_TRUE(socket->write(kUpgradeRequest).isOk());
  std::string head;
  while (head.find("\r\n\r\n") == std::string::npos && socket->waitReadable(test_support::kPatienceSeconds)) {
    auto byte = socket->read(1);
    if (byte.isError() || !byte.value()) break;
    head += *byte.value();
  }
  EXPECT_EQ(head,
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n");
  return socket;
}

TEST_F(WebSocketServerTest, UpgradeRefusals) {
  start([](ServerWebSocket&, WebSocketMessage) {});
  struct Case {
    const char* name;
    std::string request;
    bool upgraded;
  };
  const std::string key = "Sec-WebSocket-Key: abc\r\n";
  const Case cases[] = {
      {"lower-case method", "get / HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n" + key, false},
      {"version 8", "GET / HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 8\r\n" + key, false},
      {"no key", "GET / HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n", false},
      {"no upgrade", "GET / HTTP/1.1\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n" + key, false},
      {"keep-alive, Upgrade", "GET / HTTP/1.1\r\nUpgrade: WebSocket\r\nConnection: keep-alive, Upgrade\r\nSec-WebSocket-Version: 13\r\n" + key, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto socket = Socket::connect("127.0.0.1", port).releaseValue();
    ASSERT_TRUE(socket->write(c.request + "\r\n").isOk());
    if (c.upgraded) {
      ASSERT_TRUE(socket->waitReadable(test_support::kPatienceSeconds));
      EXPECT_TRUE(socket->read(65536).value()->starts_with("HTTP/1.1 101 Switching Protocols\r\n"));
    } else {
      const std::string answer = test_support::readToEnd(*socket);
      EXPECT_TRUE(answer.starts_with("HTTP/1.1 400 Bad Request\r\n"));
      EXPECT_TRUE(answer.ends_with("\r\n\r\nWebSocket 업그레이드 요청이 아니에요"));
    }
  }
}

TEST_F(WebSocketServerTest, EchoesTextAndBinaryBothWays) {
  start([](ServerWebSocket& socket, WebSocketMessage message) { socket.send(message); });
  auto ws = client();
  ASSERT_TRUE(ws);
  ws->sendText("안녕");
  ws->sendBinary(std::string("\0\1\2", 3));
  const std::string big(200000, 'b');
  ws->sendBinary(big);
  EXPECT_EQ(ws->receive(), std::optional(WebSocketMessage::text("안녕")));
  EXPECT_EQ(ws->receive(), std::optional(WebSocketMessage::binary(std::string("\0\1\2", 3))));
  EXPECT_EQ(ws->receive(), std::optional(WebSocketMessage::binary(big)));
  ws->close();
  test_support::eventually([&] { return closes != 0; });
  EXPECT_EQ(closes, 1);
}

TEST_F(WebSocketServerTest, FragmentsPingAndCloseHandshake) {
  std::promise<std::string> got;
  start([&](ServerWebSocket&, WebSocketMessage message) { got.set_value(message.data); });
  auto raw = rawUpgrade(port);
  const WebSocketCodec::Mask mask{1, 2, 3, 4};
  ASSERT_TRUE(raw->write(WebSocketCodec::encode(Opcode::Text, "frag", false, mask) +
                         WebSocketCodec::encode(Opcode::Ping, "hi", true, mask) +
                         WebSocketCodec::encode(Opcode::Continuation, "ments", true, mask))
                  .isOk());
  auto future = got.get_future();
  ASSERT_EQ(future.wait_for(test_support::kPatience), std::future_status::ready);
  EXPECT_EQ(future.get(), "fragments");
  ASSERT_TRUE(raw->write(WebSocketCodec::encode(Opcode::Close, std::string("\x03\xE8", 2) + "bye", true, mask)).isOk());
  EXPECT_EQ(test_support::readToEnd(*raw), WebSocketCodec::encode(Opcode::Pong, "hi", true, std::nullopt) +
                                 WebSocketCodec::encode(Opcode::Close, std::string("\x03\xE8", 2), true, std::nullopt));
}

// The close frame a server's bytes end with: its code, and its reason.
std::optional<std::pair<std::uint16_t, std::string>> closeFrameOf(std::string_view bytes) {
  std::size_t offset = 0;
  while (true) {
    auto decoded = WebSocketCodec::decode(bytes, offset);
    if (decoded.isError() || !decoded.value()) return std::nullopt;
    offset += decoded.value()->size;
    const auto& frame = decoded.value()->frame;
    if (frame.opcode != Opcode::Close) continue;
    const std::optional<std::uint16_t> code = WebSocketClose::codeOf(frame.payload);
    if (!code) return std::pair<std::uint16_t, std::string>(0, "");
    return std::pair<std::uint16_t, std::string>(*code, frame.payload.substr(2));
  }
}

// finish() closes with the code and reason it was given: after the messages queued before
// it, or at once when nothing waits.
TEST_F(WebSocketServerTest, FinishClosesWithItsCodeAndReasonAfterWhatWasQueued) {
  std::atomic<int> queue{0};
  start([&](ServerWebSocket& socket, WebSocketMessage) {
    for (int i = 0; i < queue; ++i) socket.sendText("m" + std::to_string(i));
    socket.finish(2, WebSocketClose::goingAway, "다른 PC와 연결이 끊겼어요");
  });
  for (int queued : {2, 0}) {
    SCOPED_TRACE(queued);
    queue = queued;
    auto raw = rawUpgrade(port);
    ASSERT_TRUE(raw->write(WebSocketCodec::encode(Opcode::Text, "go", true, WebSocketCodec::Mask{1, 2, 3, 4})).isOk());
    const std::string bytes = test_support::readToEnd(*raw);
    std::string messages;
    for (int i = 0; i < queued; ++i) {
      messages += WebSocketCodec::encode(Opcode::Text, "m" + std::to_string(i), true, std::nullopt);
    }
    EXPECT_EQ(bytes.substr(0, messages.size()), messages);
    const auto close = closeFrameOf(std::string_view(bytes).substr(messages.size()));
    ASSERT_TRUE(close.has_value());
    EXPECT_EQ(*close, std::make_pair(std::uint16_t{1001}, std::string("다른 PC와 연결이 끊겼어요")));
  }
}

TEST_F(WebSocketServerTest, ProtocolFaultsCloseWithTheProtocolsCode) {
  start([](ServerWebSocket&, WebSocketMessage) {});
  const WebSocketCodec::Mask mask{1, 2, 3, 4};
  struct Case {
    const char* name;
    std::string bytes;
    std::uint16_t code;
  };
  const Case cases[] = {
      {"unknown opcode", std::string("\x83\x80\0\0\0\0", 6), 1002},
      {"over 16 MiB", std::string("\x82\xFF\x00\x00\x00\x00\x01\x00\x00\x01", 10), 1009},
      {"unmasked text", WebSocketCodec::encode(Opcode::Text, "hi", true, std::nullopt), 1002},
      {"text not UTF-8", WebSocketCodec::encode(Opcode::Text, "a\xFF\xFEz", true, mask), 1007},
      {"fragmented text not UTF-8",
       WebSocketCodec::encode(Opcode::Text, "a\xC3", false, mask) +
           WebSocketCodec::encode(Opcode::Continuation, "(", true, mask),
       1007},
      {"fragmented ping", WebSocketCodec::encode(Opcode::Ping, "x", false, mask), 1002},
      {"ping over 125 bytes", WebSocketCodec::encode(Opcode::Ping, std::string(126, 'p'), true, mask), 1002},
      {"continuation without a start", WebSocketCodec::encode(Opcode::Continuation, "x", true, mask), 1002},
      {"text inside a message",
       WebSocketCodec::encode(Opcode::Text, "a", false, mask) + WebSocketCodec::encode(Opcode::Text, "b", true, mask),
       1002},
      {"reserved bit", [&] {
         std::string frame = WebSocketCodec::encode(Opcode::Text, "hi", true, mask);
         frame[0] = static_cast<char>(frame[0] | 0x40);
         return frame;
       }(), 1002},
      {"close of one byte", WebSocketCodec::encode(Opcode::Close, "\x03", true, mask), 1002},
      {"close with 1005", WebSocketCodec::encode(Opcode::Close, std::string("\x03\xED", 2), true, mask), 1002},
      {"close reason not UTF-8", WebSocketCodec::encode(Opcode::Close, std::string("\x03\xE8\xFF", 3), true, mask),
       1007},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto raw = rawUpgrade(port);
    ASSERT_TRUE(raw->write(c.bytes).isOk());
    const auto close = closeFrameOf(test_support::readToEnd(*raw));
    ASSERT_TRUE(close.has_value());
    EXPECT_EQ(close->first, c.code);
    EXPECT_FALSE(close->second.empty());
    EXPECT_TRUE(raw->peerClosed());
  }
  // The same bytes sent right behind the upgrade request: the 101 still comes first.
  const std::string answer =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " behind the upgrade");
    auto raw = Socket::connect("127.0.0.1", port).releaseValue();
    ASSERT_TRUE(raw->write(std::string(kUpgradeRequest) + c.bytes).isOk());
    const std::string reply = test_support::readToEnd(*raw);
    ASSERT_TRUE(reply.starts_with(answer)) << reply.substr(0, 40);
    const auto close = closeFrameOf(reply.substr(answer.size()));
    ASSERT_TRUE(close.has_value());
    EXPECT_EQ(close->first, c.code);
  }
}

// Pings from a peer that never reads: the node holds one pong, not one per ping, and the
// connection is cut once writing makes no progress for the write-idle time.
TEST_F(WebSocketServerTest, APingFloodThatIsNeverReadHoldsOnePongAndIsCut) {
  std::atomic<bool> marked{false};
  limits.sendBuffer = 4096;  // what the peer does not read backs up in the server at once
  // A message the peer never reads keeps the node's writing stalled under the pings.
  constexpr std::size_t kStalled = 1 << 20;
  start([&](ServerWebSocket&, WebSocketMessage) { marked = true; }, ServerWebSocket::kClientLimit,
        [](ServerWebSocket& socket) { socket.sendBinary(std::string(kStalled, 's')); });
  const int fd = test_support::connectLoopback(port, 4096);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::send(fd, kUpgradeRequest.data(), kUpgradeRequest.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(kUpgradeRequest.size()));
  auto socket = firstSocket();
  ASSERT_TRUE(socket);
  const WebSocketCodec::Mask mask{9, 8, 7, 6};
  std::string burst;
  for (int i = 0; i < 4096; ++i) burst += WebSocketCodec::encode(Opcode::Ping, "", true, mask);
  const std::size_t before = mallinfo2().uordblks;
  constexpr int kBursts = 200;  // 819,200 pings
  for (int i = 0; i < kBursts; ++i) {
    std::size_t sent = 0;
    while (sent < burst.size()) {
      const ssize_t n = ::send(fd, burst.data() + sent, burst.size() - sent, MSG_NOSIGNAL);
      ASSERT_GT(n, 0);
      sent += static_cast<std::size_t>(n);
    }
  }
  // Messages are handed out in order: once this one arrives every ping has been answered.
  const std::string mark = WebSocketCodec::encode(Opcode::Text, "mark", true, mask);
  ASSERT_EQ(::send(fd, mark.data(), mark.size(), MSG_NOSIGNAL), static_cast<ssize_t>(mark.size()));
  test_support::eventually([&] { return marked.load(); });
  const std::size_t after = mallinfo2().uordblks;
  const double grown = after > before ? static_cast<double>(after - before) : 0.0;
  std::printf("heap grown by %.1f MiB over %d pings never read\n", grown / 1048576.0, kBursts * 4096);
  EXPECT_LT(grown, 4.0 * 1048576);
  EXPECT_GT(socket->queuedBytes(), 0u);
  EXPECT_LE(socket->queuedBytes(), kStalled + ServerWebSocket::kControlCost);
  EXPECT_EQ(server->openConnections(), 1u);
  advance(31);
  server->checkDeadlines();
  advance(3);
  server->checkDeadlines();
  EXPECT_EQ(server->openConnections(), 0u);
  EXPECT_EQ(closes, 1);
  ::close(fd);
}

TEST_F(WebSocketServerTest, APongPastTheLimitClosesWithACode) {
  start([](ServerWebSocket&, WebSocketMessage) {}, ServerWebSocket::kControlCost - 1);
  auto raw = rawUpgrade(port);
  ASSERT_TRUE(raw->write(WebSocketCodec::encode(Opcode::Ping, "p", true, WebSocketCodec::Mask{1, 2, 3, 4})).isOk());
  const auto close = closeFrameOf(test_support::readToEnd(*raw));
  ASSERT_TRUE(close.has_value());
  EXPECT_EQ(*close, std::make_pair(std::uint16_t{1008}, std::string("too slow")));
}

// Before login: frames capped at what a login needs (refused as soon as the header says
// more), a deadline as the connection's own timer, and a total for everyone's half-sent
// messages.
TEST_F(WebSocketServerTest, ProbationCapsFramesAndEndsAtTheLoginDeadline) {
  probation = {.maxMessage = 1024, .deadline = 10};
  start([](ServerWebSocket& socket, WebSocketMessage message) {
    if (message.data == "login") socket.admit();
    socket.sendText("ok " + std::to_string(message.data.size()));
  });
  const WebSocketCodec::Mask mask{1, 2, 3, 4};
  {
    SCOPED_TRACE("a frame header over the cap");
    auto raw = rawUpgrade(port);
    std::string header;
    WebSocketCodec::appendHeader(header, Opcode::Binary, 1025, true, mask);
    ASSERT_TRUE(raw->write(header).isOk());  // no payload follows
    const auto close = closeFrameOf(test_support::readToEnd(*raw));
    ASSERT_TRUE(close.has_value());
    EXPECT_EQ(close->first, 1009);
  }
  auto waiting = rawUpgrade(port);
  auto admitted = rawUpgrade(port);
  ASSERT_TRUE(admitted->write(WebSocketCodec::encode(Opcode::Text, "login", true, mask)).isOk());
  test_support::eventually([&] { return admitted->waitReadable(0); });
  ASSERT_TRUE(admitted->write(WebSocketCodec::encode(Opcode::Binary, std::string(4096, 'b'), true, mask)).isOk());
  test_support::eventually([&] {
    std::lock_guard guard(lock);
    return sockets.size() == 3 && sockets[2]->queuedBytes() == 0;
  });
  advance(9.9);
  server->checkDeadlines();
  EXPECT_FALSE(waiting->waitReadable(0));
  advance(0.2);
  server->checkDeadlines();
  const auto close = closeFrameOf(test_support::readToEnd(*waiting));
  ASSERT_TRUE(close.has_value());
  EXPECT_EQ(*close, std::make_pair(std::uint16_t{1008}, std::string("login timeout")));
  waiting.reset();
  EXPECT_TRUE(test_support::eventually([&] { return server->openConnections() == 1; }));
  // The admitted one took the big message and stays past the deadline.
  std::string got;
  while (got.find("ok 4096") == std::string::npos && admitted->waitReadable(test_support::kPatienceSeconds)) {
    auto bytes = admitted->read(65536);
    if (bytes.isError() || !bytes.value()) break;
    got += *bytes.value();
  }
  EXPECT_NE(got.find("ok 4096"), std::string::npos);
  EXPECT_FALSE(admitted->peerClosed());
}

// The maximum given at the accept is the connection's for its life: a login lifts the
// probation's cap to it, not past it, and a frame or message announcing more is refused at
// its header, whether the connection was on probation or never was. A connection accepted
// without one keeps the protocol's 16 MiB.
TEST_F(WebSocketServerTest, TheAcceptsMaximumHoldsBeforeAndAfterTheLogin) {
  start([](ServerWebSocket& socket, WebSocketMessage message) {
    if (message.data == "login") socket.admit();
    socket.sendText("ok " + std::to_string(message.data.size()));
  });
  const WebSocketCodec::Mask mask{1, 2, 3, 4};
  auto headerOnly = [&](std::size_t length) {  // a frame whose payload never comes
    std::string header;
    WebSocketCodec::appendHeader(header, Opcode::Binary, length, true, mask);
    return header;
  };
  const std::string twoHalves = WebSocketCodec::encode(Opcode::Binary, std::string(2049, 'a'), false, mask) +
                                WebSocketCodec::encode(Opcode::Continuation, std::string(2048, 'b'), true, mask);
  constexpr std::size_t kDefault = WebSocketCodec::maxPayload;
  struct Case {
    const char* name;
    std::size_t maxMessage;
    ServerWebSocket::Probation probation;
    bool login;
    std::string bytes;
    std::string answer;  // empty: the connection is closed with 1009
  };
  const Case cases[] = {
      {"logged in, a message at the maximum", 4096, {.maxMessage = 1024}, true,
       WebSocketCodec::encode(Opcode::Binary, std::string(4096, 'm'), true, mask), "ok 4096"},
      {"logged in, a frame over it", 4096, {.maxMessage = 1024}, true, headerOnly(4097), ""},
      {"logged in, fragments over it together", 4096, {.maxMessage = 1024}, true, twoHalves, ""},
      {"a probation above the maximum", 4096, {.maxMessage = 65536}, false, headerOnly(4097), ""},
      {"never on probation", 4096, {}, false, headerOnly(4097), ""},
      {"no maximum given, logged in, fragments past the probation's cap", kDefault, {.maxMessage = 1024},
       true, twoHalves, "ok 4097"},
      {"no maximum given, a frame over 16 MiB", kDefault, {}, false, headerOnly(kDefault + 1), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    maxMessage = c.maxMessage;
    probation = c.probation;
    auto raw = rawUpgrade(port);
    std::string got;
    auto readUntil = [&](std::string_view text) {
      while (got.find(text) == std::string::npos && raw->waitReadable(test_support::kPatienceSeconds)) {
        auto bytes = raw->read(65536);
        if (bytes.isError() || !bytes.value()) break;
        got += *bytes.value();
      }
      return got.find(text) != std::string::npos;
    };
    if (c.login) {
      ASSERT_TRUE(raw->write(WebSocketCodec::encode(Opcode::Text, "login", true, mask)).isOk());
      ASSERT_TRUE(readUntil("ok 5"));  // written after the admit took effect
      got.clear();
    }
    ASSERT_TRUE(raw->write(c.bytes).isOk());
    if (!c.answer.empty()) {
      EXPECT_TRUE(readUntil(c.answer)) << got;
      continue;
    }
    const auto close = closeFrameOf(got + test_support::readToEnd(*raw));
    ASSERT_TRUE(close.has_value());
    EXPECT_EQ(*close, std::make_pair(std::uint16_t{1009}, std::string("message too big")));
  }
}

TEST_F(WebSocketServerTest, ProbationHoldsATotalOfHalfSentMessages) {
  probation = {.maxMessage = 1024, .deadline = 0};
  limits.probationHeld = 2500;
  std::atomic<int> messages{0};
  start([&](ServerWebSocket&, WebSocketMessage) { ++messages; });
  const WebSocketCodec::Mask mask{1, 2, 3, 4};
  // Each sends a frame of 1,000 bytes but its last byte.
  const std::string frame = WebSocketCodec::encode(Opcode::Binary, std::string(1000, 'h'), true, mask);
  std::vector<std::shared_ptr<Socket>> peers;
  for (int i = 0; i < 2; ++i) {
    peers.push_back(rawUpgrade(port));
    ASSERT_TRUE(peers.back()->write(frame.substr(0, frame.size() - 1)).isOk());
  }
  // A third is one too many.
  auto third = rawUpgrade(port);
  ASSERT_TRUE(third->write(frame.substr(0, frame.size() - 1)).isOk());
  const auto close = closeFrameOf(test_support::readToEnd(*third));
  ASSERT_TRUE(close.has_value());
  EXPECT_EQ(close->first, 1013);
  // The others finish their messages, which frees room for a newcomer.
  for (auto& peer : peers) ASSERT_TRUE(peer->write(frame.substr(frame.size() - 1)).isOk());
  test_support::eventually([&] { return messages == 2; });
  auto fourth = rawUpgrade(port);
  ASSERT_TRUE(fourth->write(frame).isOk());
  test_support::eventually([&] { return messages == 3; });
}

TEST_F(WebSocketServerTest, QueueFilledExactlyToTheLimitIsKept) {
  start(
      [](ServerWebSocket& socket, WebSocketMessage) {
        // On the reactor thread nothing drains in between: both wait in the queue together.
        socket.sendBinary("1234");
        socket.sendBinary("5678");
        socket.finish(2);
      },
      8);
  auto ws = client();
  ws->sendText("go");
  EXPECT_EQ(ws->receive(), std::optional(WebSocketMessage::binary("1234")));
  EXPECT_EQ(ws->receive(), std::optional(WebSocketMessage::binary("5678")));
  EXPECT_EQ(ws->receive(), std::nullopt);  // finish closed it right after
}

TEST_F(WebSocketServerTest, MessageOverTheLimitDropsTheConnection) {
  start(
      [](ServerWebSocket& socket, WebSocketMessage) {
        socket.sendBinary("1234");
        socket.sendBinary("5678");
        socket.sendBinary("9");
        EXPECT_TRUE(socket.isClosed());
      },
      8);
  auto ws = client();
  ws->sendText("go");
  EXPECT_EQ(ws->receive(), std::nullopt);  // closed; the queue was dropped unsent
}

TEST_F(WebSocketServerTest, FinishOnAnIdleWriterClosesAtOnce) {
  start([](ServerWebSocket& socket, WebSocketMessage) { socket.finish(100); });
  auto ws = client();
  ws->sendText("go");
  EXPECT_EQ(ws->receive(), std::nullopt);
}

TEST_F(WebSocketServerTest, FinishCutsAReaderThatNeverReadsAfterGrace) {
  start([](ServerWebSocket&, WebSocketMessage) {},
        ServerWebSocket::kClientLimit, [](ServerWebSocket& socket) {
          socket.sendBinary(std::string(8 << 20, 'x'));  // more than the kernel buffers take
          socket.finish(2);
        });
  auto raw = rawUpgrade(port);  // never reads again
  auto socket = firstSocket();
  ASSERT_TRUE(socket);
  ASSERT_EQ(server->openConnections(), 1u);
  advance(1.9);
  server->checkDeadlines();
  EXPECT_EQ(server->openConnections(), 1u);
  advance(0.2);
  server->checkDeadlines();
  EXPECT_EQ(server->openConnections(), 0u);
  EXPECT_EQ(closes, 1);
}

TEST_F(WebSocketServerTest, OrderPerSenderAcrossThreads) {
  start([](ServerWebSocket&, WebSocketMessage) {});
  auto ws = client();
  auto socket = firstSocket();
  ASSERT_TRUE(socket);
  constexpr int kThreads = 4;
  constexpr int kEach = 500;
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) socket->sendText(std::to_string(t) + ":" + std::to_string(i));
    });
  }
  std::vector<int> next(kThreads, 0);
  for (int n = 0; n < kThreads * kEach; ++n) {
    auto message = ws->receive();
    ASSERT_TRUE(message);
    const auto colon = message->data.find(':');
    const int t = std::stoi(message->data.substr(0, colon));
    EXPECT_EQ(std::stoi(message->data.substr(colon + 1)), next[t]++);
  }
  for (auto& sender : senders) sender.join();
  // The reactor counts bytes off after its write returns, which can trail the reader.
  test_support::eventually([&] { return socket->queuedBytes() == 0; });
  EXPECT_EQ(socket->queuedBytes(), 0u);
}

// A sender that stops at the high mark and goes on at the low one: the marks fire once
// each, the queue never passes high + one frame, and every shared frame arrives intact.
TEST(ServerWebSocketFlow, WatermarksAndSharedFramesCarryAStalledReader) {
  std::mutex lock;
  std::condition_variable changed;
  std::shared_ptr<ServerWebSocket> server;
  int highs = 0, lows = 0;
  HTTPServer http({}, [&](std::shared_ptr<HTTPConnection> connection, HTTPServer::Request request) {
    auto socket = ServerWebSocket::accept(*connection, request,
                                          {.onMessage = {},
                                           .onClose = {},
                                           .onHighWatermark =
                                               [&] {
                                                 std::lock_guard guard(lock);
                                                 ++highs;
                                               },
                                           .onLowWatermark =
                                               [&] {
                                                 std::lock_guard guard(lock);
                                                 ++lows;
                                                 changed.notify_all();
                                               }});
    socket->setWatermarks(256 * 1024, 64 * 1024);
    std::lock_guard guard(lock);
    server = socket;
    changed.notify_all();
  });
  const auto port = http.start().value();
  auto raw = rawUpgrade(port);
  {
    std::unique_lock guard(lock);
    ASSERT_TRUE(changed.wait_for(guard, test_support::kPatience, [&] { return server != nullptr; }));
  }
  const std::string payload(60000, 'p');
  const auto frame = ServerWebSocket::sharedBinaryFrame("0123456789abcdef", payload);
  int sent = 0;
  while (!server->aboveHighWatermark() && sent < 1000) {
    ASSERT_TRUE(server->sendShared(frame, 16 + payload.size()));
    ++sent;
  }
  EXPECT_LE(server->queuedBytes(), 256 * 1024 + 16 + payload.size());
  {
    std::lock_guard guard(lock);
    EXPECT_EQ(highs, 1);
  }
  // The reader catches up: the low mark fires, and the bytes are the frames in order.
  std::string all;
  const std::size_t expected = static_cast<std::size_t>(sent) * frame->size();
  while (all.size() < expected && raw->waitReadable(10)) {
    auto bytes = raw->read(65536);
    if (bytes.isError() || !bytes.value()) break;
    all += *bytes.value();
  }
  ASSERT_EQ(all.size(), expected);
  for (int i = 0; i < sent; ++i) ASSERT_EQ(all.compare(i * frame->size(), frame->size(), *frame), 0);
  std::unique_lock guard(lock);
  EXPECT_TRUE(changed.wait_for(guard, test_support::kPatience, [&] { return lows == 1; }));
  EXPECT_EQ(highs, 1);
}

// A producer that sends only while the queue is at or below the drain mark and drops the
// rest: a stalled reader holds the queue at the mark plus one frame; once it reads, the
// drain callback fires and the producer's next frames reach it after the queued ones.
TEST(ServerWebSocketFlow, DrainCallbackLetsAProducerDropInsteadOfQueueing) {
  constexpr std::size_t kMark = 128 * 1024;
  std::mutex lock;
  std::condition_variable changed;
  std::shared_ptr<ServerWebSocket> server;
  int drains = 0;
  HTTPServer http({}, [&](std::shared_ptr<HTTPConnection> connection, HTTPServer::Request request) {
    auto socket = ServerWebSocket::accept(*connection, request, {.onMessage = {}, .onClose = {}});
    socket->setDrain(kMark, [&] {
      std::lock_guard guard(lock);
      ++drains;
      changed.notify_all();
    });
    std::lock_guard guard(lock);
    server = socket;
    changed.notify_all();
  });
  const auto port = http.start().value();
  auto raw = rawUpgrade(port);
  {
    std::unique_lock guard(lock);
    ASSERT_TRUE(changed.wait_for(guard, test_support::kPatience, [&] { return server != nullptr; }));
  }
  const std::string payload(50000, 'd');
  int sent = 0, dropped = 0;
  // The kernel's buffers fill first; then the queue stays at the mark.
  for (int i = 0; i < 2000; ++i) {
    if (server->queuedBytes() <= kMark) {
      ASSERT_TRUE(server->sendShared(ServerWebSocket::sharedBinaryFrame("", payload), payload.size()));
      ++sent;
    } else {
      ++dropped;
    }
  }
  EXPECT_GT(dropped, 0);
  EXPECT_LE(server->queuedBytes(), kMark + payload.size());
  // (The kernel's buffers may have taken bytes while they filled, firing it already.)
  int drainsBefore = 0;
  {
    std::lock_guard guard(lock);
    drainsBefore = drains;
  }
  // The reader reads everything queued: the callback fires.
  const std::size_t frameSize = ServerWebSocket::sharedBinaryFrame("", payload)->size();
  std::size_t got = 0;
  while (got < static_cast<std::size_t>(sent) * frameSize && raw->waitReadable(10)) {
    auto bytes = raw->read(1 << 20);
    if (bytes.isError() || !bytes.value()) break;
    got += bytes.value()->size();
  }
  EXPECT_EQ(got, static_cast<std::size_t>(sent) * frameSize);
  std::unique_lock guard(lock);
  EXPECT_TRUE(changed.wait_for(guard, test_support::kPatience, [&] { return drains > drainsBefore; }));
  // Turned off: draining again calls nothing.
  guard.unlock();
  server->setDrain(0, {});
  const int before = drains;
  for (int i = 0; i < 40; ++i) server->sendShared(ServerWebSocket::sharedBinaryFrame("", payload), payload.size());
  got = 0;
  while (got < 40 * frameSize && raw->waitReadable(10)) {
    auto bytes = raw->read(1 << 20);
    if (bytes.isError() || !bytes.value()) break;
    got += bytes.value()->size();
  }
  test_support::eventually([&] { return server->queuedBytes() == 0; });
  guard.lock();
  EXPECT_EQ(drains, before);
}

TEST(ServerWebSocketFlow, PausedReadingHoldsInboundMessagesUntilResumed) {
  std::mutex lock;
  std::condition_variable changed;
  std::shared_ptr<ServerWebSocket> server;
  std::vector<std::string> got;
  HTTPServer http({}, [&](std::shared_ptr<HTTPConnection> connection, HTTPServer::Request request) {
    auto socket = ServerWebSocket::accept(*connection, request,
                                          {.onMessage =
                                               [&](WebSocketMessage message) {
                                                 std::lock_guard guard(lock);
                                                 got.push_back(message.data);
                                                 changed.notify_all();
                                               },
                                           .onClose = {}});
    std::lock_guard guard(lock);
    server = socket;
    changed.notify_all();
  });
  const auto port = http.start().value();
  auto client = WebSocket::connect("127.0.0.1", port, "/ws", {}, 5).releaseValue();
  {
    std::unique_lock guard(lock);
    ASSERT_TRUE(changed.wait_for(guard, test_support::kPatience, [&] { return server != nullptr; }));
  }
  server->pauseReading();
  server->sendText("paused");  // queued behind the pause on the reactor
  ASSERT_EQ(client->receive(), std::optional(WebSocketMessage::text("paused")));
  client->sendText("held");
  {
    std::unique_lock guard(lock);
    EXPECT_FALSE(changed.wait_for(guard, 200ms, [&] { return !got.empty(); }));
  }
  server->resumeReading();
  std::unique_lock guard(lock);
  ASSERT_TRUE(changed.wait_for(guard, test_support::kPatience, [&] { return !got.empty(); }));
  EXPECT_EQ(got, std::vector<std::string>{"held"});
}

TEST(WebSocketClient, ConnectFailures) {
  auto listener = Socket::listen("127.0.0.1", 0, 1).releaseValue();
  const auto port = listener->localPort();
  listener->close();
  auto nobody = WebSocket::connect("127.0.0.1", port, "/", {}, 1);
  ASSERT_TRUE(nobody.isError());
  EXPECT_EQ(nobody.error().kind, WebSocketConnectFailure::Kind::Unreachable);
  EXPECT_EQ(nobody.error().reason, "127.0.0.1:" + std::to_string(port) + "에 연결하지 못했어요");

  HTTPServer refusing({}, [](std::shared_ptr<HTTPConnection> connection, HTTPServer::Request) {
    connection->respond(HTTPServer::Response::text("  no entry \n", 401));
  });
  const auto refusingPort = refusing.start().value();
  auto refused = WebSocket::connect("127.0.0.1", refusingPort, "/", {}, 1);
  ASSERT_TRUE(refused.isError());
  EXPECT_EQ(refused.error(), (WebSocketConnectFailure{WebSocketConnectFailure::Kind::Refused, 401, "no entry"}));
}

// The peer's side of an upgrade: accepts one connection on `listener`, reads the request
// head and answers 101 with the accept key of the request's key (or `accept`), then `after`,
// in one write.
std::shared_ptr<Socket> answerUpgrade(Socket& listener, std::optional<std::string> accept = std::nullopt,
                                      const std::string& after = {}) {
  auto socket = listener.accept().releaseValue();
  std::string request;
  while (request.find("\r\n\r\n") == std::string::npos && socket->waitReadable(test_support::kPatienceSeconds))
    request += *socket->read(65536).value();
  const auto at = request.find("Sec-WebSocket-Key: ") + 19;
  const std::string key = request.substr(at, request.find("\r\n", at) - at);
  (void)socket->write("HTTP/1.1 101 Switching Protocols\r\nSec-WebSocket-Accept: " +
                      accept.value_or(WebSocketCodec::acceptKey(key)) + "\r\n\r\n" + after);
  return socket;
}

// A peer that answers 101 and a first frame in one write, with an accept key of its own
// choosing.
void scriptedUpgrade(std::shared_ptr<Socket> listener, bool rightKey) {
  auto socket = answerUpgrade(*listener, rightKey ? std::nullopt : std::optional<std::string>("wrong"),
                              WebSocketCodec::encode(Opcode::Text, "first", true, std::nullopt));
  (void)socket->waitReadable(test_support::kPatienceSeconds);
}

TEST(WebSocketClient, FrameInTheSameReadAsTheAnswer) {
  auto listener = Socket::listen("127.0.0.1", 0, 1).releaseValue();
  std::thread peer(scriptedUpgrade, listener, true);
  auto ws = WebSocket::connect("127.0.0.1", listener->localPort(), "/", {{"X-Extra", "1"}}, test_support::kPatienceSeconds);
  ASSERT_TRUE(ws.isOk()) << ws.error().description();
  EXPECT_EQ(ws.value()->receive(), std::optional(WebSocketMessage::text("first")));
  ws.value()->close();
  peer.join();
}

TEST(WebSocketClient, WrongAcceptKeyIsRefused) {
  auto listener = Socket::listen("127.0.0.1", 0, 1).releaseValue();
  std::thread peer(scriptedUpgrade, listener, false);
  auto ws = WebSocket::connect("127.0.0.1", listener->localPort(), "/", {}, test_support::kPatienceSeconds);
  ASSERT_TRUE(ws.isError());
  EXPECT_EQ(ws.error().reason, "WebSocket 인사가 맞지 않아요");
  peer.join();
}

// A peer that stops reading. One thread's send is stuck in a full socket; the receive
// thread must still get messages and answer the peer's ping without waiting for that send
// (its pong is queued behind it), and the stuck send gives up at its deadline.
TEST(WebSocketClient, AStuckSendHoldsUpNeitherThePongNorPastItsDeadline) {
  for (const double deadline : {30.0, 0.5}) {
    SCOPED_TRACE(deadline);
    auto listener = Socket::listen("127.0.0.1", 0, 1).releaseValue();
    std::promise<std::shared_ptr<Socket>> accepted;
    std::thread peer([&] {
      accepted.set_value(answerUpgrade(*listener));  // and never reads again
    });
    auto ws = WebSocket::connect("127.0.0.1", listener->localPort(), "/", {}, 5).releaseValue();
    auto server = accepted.get_future().get();
    peer.join();
    ws->setSendDeadline(deadline);
    auto sender = std::async(std::launch::async, [&] {
      const std::string big(1 << 20, 'b');
      for (int i = 0; i < 256 && !ws->isClosed(); ++i) ws->sendBinary(big);
    });
    if (deadline > 10) {
      // The sender is stuck long before 256 MiB; the peer pings, then speaks.
      (void)server->write(WebSocketCodec::encode(Opcode::Ping, "p", true, std::nullopt) +
                          WebSocketCodec::encode(Opcode::Text, "after the ping", true, std::nullopt));
      auto received = std::async(std::launch::async, [&] { return ws->receive(); });
      ASSERT_EQ(received.wait_for(test_support::kPatience), std::future_status::ready);
      EXPECT_EQ(received.get(), std::optional(WebSocketMessage::text("after the ping")));
      EXPECT_EQ(sender.wait_for(0s), std::future_status::timeout);  // still stuck
      ws->close();
    }
    // Closed by the deadline (or by close above): the sender returns.
    ASSERT_EQ(sender.wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(ws->isClosed());
    server->close();
  }
}

TEST(WebSocketClient, CloseWakesABlockedReceive) {
  auto listener = Socket::listen("127.0.0.1", 0, 1).releaseValue();
  std::thread peer(scriptedUpgrade, listener, true);
  auto ws = WebSocket::connect("127.0.0.1", listener->localPort(), "/", {}, test_support::kPatienceSeconds).releaseValue();
  EXPECT_TRUE(ws->receive());
  auto blocked = std::async(std::launch::async, [&] { return ws->receive(); });
  // Whether receive already blocks or not yet, the close ends it.
  ws->close();
  EXPECT_EQ(blocked.wait_for(test_support::kPatience), std::future_status::ready);
  EXPECT_EQ(blocked.get(), std::nullopt);
  ws->sendText("dropped silently");
  peer.join();
}

// A client connected to a raw peer that answered the upgrade and does nothing else.
struct RawPeer {
  std::shared_ptr<WebSocket> ws;
  std::shared_ptr<Socket> server;
};
RawPeer rawPeer() {
  auto listener = Socket::listen("127.0.0.1", 0, 1).releaseValue();
  std::promise<std::shared_ptr<Socket>> accepted;
  std::thread peer([&] { accepted.set_value(answerUpgrade(*listener)); });
  auto ws = WebSocket::connect("127.0.0.1", listener->localPort(), "/", {}, test_support::kPatienceSeconds).releaseValue();
  auto server = accepted.get_future().get();
  peer.join();
  return {ws, server};
}

// The frames a raw peer reads until the client's side ends.
std::vector<WebSocketCodec::Frame> framesUntilEnd(Socket& server) {
  std::string bytes;
  while (server.waitReadable(test_support::kPatienceSeconds)) {
    auto piece = server.read(65536);
    if (piece.isError() || !piece.value()) break;
    bytes += *piece.value();
  }
  std::vector<WebSocketCodec::Frame> frames;
  std::size_t at = 0;
  while (auto decoded = WebSocketCodec::decode(bytes, at).value()) {
    frames.push_back(decoded->frame);
    at += decoded->size;
  }
  return frames;
}

// A send in place goes out from the caller's bytes when the socket is free, and is copied
// into the queue when another send holds the socket: the caller may reuse its bytes at once
// either way, and the peer gets every frame whole, in order, unmasked to what was sent.
TEST(WebSocketClient, InPlaceSendsArriveWholeAloneAndBehindAnotherSend) {
  RawPeer peer = rawPeer();
  std::string tiny = "hi";  // shorter than its frame's header
  std::string text = "안녕";
  std::string binary(200000, '\0');
  for (std::size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<char>(i % 251);
  const std::string textSent = text;
  const std::string binarySent = binary;
  peer.ws->sendInPlace(WebSocketMessage::Kind::Binary, tiny);
  peer.ws->sendInPlace(WebSocketMessage::Kind::Text, text);
  peer.ws->sendInPlace(WebSocketMessage::Kind::Binary, binary);
  // These frames (masked: a 4-byte key each; the long one with a 64-bit length) are read off
  // first, so what arrives next is new.
  std::string first;
  const std::size_t firstSize = (2 + 4 + 2) + (2 + 4 + textSent.size()) + (10 + 4 + binarySent.size());
  while (first.size() < firstSize && peer.server->waitReadable(test_support::kPatienceSeconds)) {
    auto bytes = peer.server->read(firstSize - first.size());
    if (bytes.isError() || !bytes.value()) break;
    first += *bytes.value();
  }
  std::vector<WebSocketCodec::Frame> got;
  std::size_t at = 0;
  while (auto decoded = WebSocketCodec::decode(first, at).value()) {
    got.push_back(decoded->frame);
    at += decoded->size;
  }
  // Larger than the loopback's buffers: its writer holds the socket until the peer reads.
  const std::string big(WebSocketCodec::maxPayload, 'b');
  auto stuck = std::async(std::launch::async, [&] { peer.ws->sendBinary(big); });
  std::string behind(300000, 'q');
  ASSERT_TRUE(peer.server->waitReadable(test_support::kPatienceSeconds));
  peer.ws->sendInPlace(WebSocketMessage::Kind::Binary, behind);
  behind.assign(behind.size(), 'z');  // the caller's again
  auto rest = std::async(std::launch::async, [&] { return framesUntilEnd(*peer.server); });
  ASSERT_EQ(stuck.wait_for(test_support::kPatience), std::future_status::ready);
  peer.ws->close();
  for (auto& frame : rest.get()) got.push_back(std::move(frame));
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0], (WebSocketCodec::Frame{Opcode::Binary, true, "hi"}));
  EXPECT_EQ(got[1], (WebSocketCodec::Frame{Opcode::Text, true, textSent}));
  EXPECT_TRUE(got[2] == (WebSocketCodec::Frame{Opcode::Binary, true, binarySent}));
  EXPECT_TRUE(got[3] == (WebSocketCodec::Frame{Opcode::Binary, true, big}));
  EXPECT_TRUE(got[4] == (WebSocketCodec::Frame{Opcode::Binary, true, std::string(300000, 'q')}));
  peer.server->close();
}

// Our own server answers pings; the pong reaches ping() through the receiving thread.
TEST_F(WebSocketServerTest, PingFromOurClientIsAnswered) {
  start([](ServerWebSocket&, WebSocketMessage) {});
  auto ws = client();
  ASSERT_TRUE(ws);
  auto reader = std::async(std::launch::async, [&] { return ws->receive(); });
  EXPECT_TRUE(ws->ping(test_support::kPatienceSeconds));
  EXPECT_TRUE(ws->ping(test_support::kPatienceSeconds));
  EXPECT_FALSE(ws->isClosed());
  ws->close();
  ASSERT_EQ(reader.wait_for(test_support::kPatience), std::future_status::ready);
  EXPECT_FALSE(ws->ping(test_support::kPatienceSeconds));  // closed: false at once
}

// A peer that never answers: the ping times out and leaves the connection to the caller; a
// close ends a waiting ping at once.
TEST(WebSocketClient, AnUnansweredPingTimesOutAndCloseEndsAWaitingOne) {
  RawPeer peer = rawPeer();
  auto reader = std::async(std::launch::async, [&] { return peer.ws->receive(); });
  EXPECT_FALSE(peer.ws->ping(0.2));
  EXPECT_FALSE(peer.ws->isClosed());
  auto waiting = std::async(std::launch::async, [&] { return peer.ws->ping(600); });
  peer.ws->close();
  ASSERT_EQ(waiting.wait_for(test_support::kPatience), std::future_status::ready);
  EXPECT_FALSE(waiting.get());
  ASSERT_EQ(reader.wait_for(test_support::kPatience), std::future_status::ready);
  // The second ping may or may not have gone out before the close.
  const auto frames = framesUntilEnd(*peer.server);
  ASSERT_GE(frames.size(), 1u);
  for (const auto& frame : frames) EXPECT_EQ(frame.opcode, Opcode::Ping);
  peer.server->close();
}

TEST(WebSocketClient, CloseWithSendsTheStatusAndReasonThenCloses) {
  const std::string longReason(200, 'r');
  const struct {
    std::uint16_t code;
    std::string reason;
    std::string payload;
  } cases[] = {
      {1000, "revoked", std::string("\x03\xe8", 2) + "revoked"},
      {1000, "", std::string("\x03\xe8", 2)},
      {4001, longReason, std::string("\x0f\xa1", 2) + longReason.substr(0, 123)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    RawPeer peer = rawPeer();
    peer.ws->sendText("before");
    peer.ws->closeWith(c.code, c.reason);
    EXPECT_TRUE(peer.ws->isClosed());
    peer.ws->sendText("after");   // dropped
    peer.ws->closeWith(1000, "");  // nothing more
    const auto frames = framesUntilEnd(*peer.server);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].payload, "before");
    EXPECT_EQ(frames[1].opcode, Opcode::Close);
    EXPECT_EQ(frames[1].payload, c.payload);
    peer.server->close();
  }
}

}  // namespace
}  // namespace varnel::http
