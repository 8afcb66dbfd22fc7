#include "net/relay/relay_agent.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "base/json/wire_json.h"
#include "base/testing/eventually.h"
#include "base/testing/peer_process.h"
#include "base/testing/temp_folder.h"
#include "http/server/http_connection.h"
#include "http/server/http_server.h"
#include "http/server/server_websocket.h"
#include "http/websocket/websocket.h"
#include "net/relay/channel_crypto.h"
#include "net/relay/channel_forwarder.h"
#include "net/relay/frame.h"
#include "net/relay/node_proof.h"
#include "net/relay/relay_server.h"
#include "net/relay/share_client.h"
#include "net/relay/testing/test_service.h"

namespace VARNEL_UNITY_ID {

using namespace varnel::net;
using varnel::base::WireJSON;
using varnel::http::WebSocket;
using varnel::http::WebSocketMessage;

std::string agentKeyText(const X25519PrivateKey& key) { return encodeBase64Url(bytesOf(key.publicKey())); }

std::optional<WebSocketMessage> agentReceiveWithin(WebSocket& socket, double seconds = 20) {
  auto pending = std::async(std::launch::async, [&socket] { return socket.receive(); });
  if (pending.wait_for(std::chrono::duration<double>(seconds)) != std::future_status::ready) socket.close();
  return pending.get();
}

// The node stand-in: answers every HTTP request with what it received; on /ws it sends the
// request it saw as its first message, then echoes every message.
class NodeStandIn {
 public:
  NodeStandIn()
      : server_({.host = "127.0.0.1", .port = 0},
                [this](std::shared_ptr<varnel::http::HTTPConnection> connection,
                       varnel::http::HTTPServer::Request request) { handle(std::move(connection), request); }) {
    port = server_.start().value();
  }
  ~NodeStandIn() { server_.stop(); }
  std::uint16_t port = 0;

 private:
  static std::string seenText(const varnel::http::HTTPServer::Request& request) {
    WireJSON seen = WireJSON::object();
    seen.set("method", WireJSON::string(request.method));
    seen.set("path", WireJSON::string(request.path));
    WireJSON headers = WireJSON::object();
    for (const auto& [name, value] : request.headers) headers.set(name, WireJSON::string(value));
    seen.set("headers", std::move(headers));
    seen.set("body", WireJSON::string(request.body));
    return varnel::base::writeJson(seen).value();
  }
  void handle(std::shared_ptr<varnel::http::HTTPConnection> connection,
              const varnel::http::HTTPServer::Request& request) {
    if (request.path == "/ws") {
      auto holder = std::make_shared<std::weak_ptr<varnel::http::ServerWebSocket>>();
      auto socket = varnel::http::ServerWebSocket::accept(
          *connection, request,
          {.onMessage =
               [holder](WebSocketMessage message) {
                 if (auto socket = holder->lock()) socket->send(message);
               },
           .onClose = [] {}});
      if (!socket) return;
      *holder = socket;
      socket->sendText(seenText(request));
      std::lock_guard guard(lock_);
      sockets_.push_back(socket);
      return;
    }
    if (request.path.starts_with("/api/files/size/")) {
      const auto size = std::stoull(request.path.substr(std::string_view("/api/files/size/").size()));
      connection->respond({.status = 200, .headers = {{"content-type", "application/octet-stream"}},
                           .body = std::string(size, 'b')});
      return;
    }
    varnel::http::HTTPServer::Response response{.status = 200, .body = seenText(request)};
    response.headers["content-type"] = "application/json";
    response.headers["set-cookie"] = "s=1";
    response.headers["x-node"] = "yes";
    connection->respond(response);
  }
  std::mutex lock_;
  std::vector<std::shared_ptr<varnel::http::ServerWebSocket>> sockets_;
  varnel::http::HTTPServer server_;
};

// A browser (or a share guest) on the relay's /client with one end-to-end channel.
struct BrowserChannel {
  std::shared_ptr<WebSocket> socket;
  std::optional<Session> session;
  std::uint32_t id = 1;
  std::string closeReason;
  bool closed = false;
  std::vector<std::pair<std::uint8_t, std::size_t>> opened;  // each record's kind byte and data bytes

  void sendMessage(PlainKind kind, std::string_view data) {
    auto sent = session->sealEach(kind, data, kFrameHeaderSize, [&](std::string&& record) -> RelayResult<void> {
      writeFrameHeader(record.data(), FrameKind::Data, id);
      socket->sendBinary(record);
      return {};
    });
    ASSERT_TRUE(sent.isOk());
  }
  // The next whole message, or nothing once the channel closed (closeReason then holds why).
  std::optional<AssembledMessage> next() {
    Assembler assembler;
    for (;;) {
      auto message = agentReceiveWithin(*socket);
      if (!message) return std::nullopt;
      if (message->kind != WebSocketMessage::Kind::Binary) continue;
      auto frame = decodeFrame(message->data);
      if (frame.isError() || frame.value().channel != id) continue;
      if (frame.value().kind == FrameKind::Close) {
        closed = true;
        closeReason = std::string(frame.value().payload);
        return std::nullopt;
      }
      auto record = session->open(frame.value().payload);
      if (record.isError()) return std::nullopt;
      if (!record.value().empty()) opened.emplace_back(static_cast<std::uint8_t>(record.value()[0]), record.value().size() - 1);
      auto whole = assembler.add(record.value());
      if (whole.isError()) return std::nullopt;
      if (whole.value()) return *whole.value();
    }
  }
};

class RelayAgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    relay.emplace(RelayServer::Options{.serviceKey = service.publicKey(), .log = [](std::string_view) {}});
    relayPort = relay->start().value();
    const std::string certText = service.issue({.typ = "node", .sub = "acct", .node = "n1", .name = "작업 PC",
                                                .key = agentKeyText(nodeKey), .exp = currentUnixSeconds() + 3600});
    identity.emplace(NodeIdentity{verifyNode(certText, service.publicKey()).value(), nodeKey});
  }
  void TearDown() override {
    if (agent) agent->stop();
    if (loop.joinable()) loop.join();
    agent.reset();
    if (relay) relay->stop();
  }

  void startAgent(const std::function<void(RelayAgent::Options&)>& adjust = {}) {
    RelayAgent::Options options{
        .plain = true,
        .relayHost = "127.0.0.1",
        .relayPort = relayPort,
        .identity = *identity,
        .serviceKey = service.publicKey(),
        .nodeAddr = "127.0.0.1:" + std::to_string(node.port),
        .secret = "mesh-secret",
        .onState = [this](std::string_view state, std::string_view message) {
          std::lock_guard guard(stateLock);
          states.emplace_back(std::string(state) + "|" + std::string(message));
        }};
    if (adjust) adjust(options);
    agent.emplace(std::move(options));
    loop = std::thread([this] { agent->run(); });
    ASSERT_TRUE(varnel::test_support::eventually([this] {
      std::lock_guard guard(stateLock);
      return !states.empty() && states.back() == "online|";
    }));
  }

  // Opens a channel as the owner's browser (or with `pass` as a share guest).
  BrowserChannel openChannel(std::uint32_t id, const std::string& pass = "") {
    BrowserChannel channel;
    channel.id = id;
    const std::string cert = pass.empty() ? service.issue({.typ = "browser", .sub = "acct", .key = agentKeyText(clientKey),
                                                          .exp = currentUnixSeconds() + 3600})
                                          : pass;
    channel.socket = WebSocket::connect("127.0.0.1", relayPort, "/client", {}, 10).value();
    channel.socket->sendText(R"({"type":"cert","cert":")" + cert + R"("})");
    const X25519PrivateKey ephemeral = X25519PrivateKey::generate();
    channel.socket->sendBinary(makeFrame(FrameKind::Open, id, makeOpenPayload("n1", newHello(cert, ephemeral))));
    for (;;) {
      auto message = agentReceiveWithin(*channel.socket);
      if (!message) break;
      if (message->kind != WebSocketMessage::Kind::Binary) continue;
      auto frame = decodeFrame(message->data);
      EXPECT_TRUE(frame.isOk());
      if (frame.isError()) break;
      EXPECT_EQ(frame.value().kind, FrameKind::Data) << frame.value().payload;
      auto session = finish(frame.value().payload, clientKey, ephemeral, nodeKey.publicKey());
      EXPECT_TRUE(session.isOk());
      if (session.isOk()) channel.session.emplace(std::move(session.value()));
      break;
    }
    return channel;
  }

  varnel::net::relay_testing::TestService service;
  X25519PrivateKey nodeKey = X25519PrivateKey::generate();
  X25519PrivateKey clientKey = X25519PrivateKey::generate();
  std::optional<NodeIdentity> identity;
  std::optional<RelayServer> relay;
  std::uint16_t relayPort = 0;
  NodeStandIn node;
  std::mutex stateLock;
  std::vector<std::string> states;
  // Outlives the agent's thread, which TearDown ends.
  varnel::base::ManualClock manualClock;
  std::optional<RelayAgent> agent;
  std::thread loop;
};

WireJSON parsed(const AssembledMessage& message) { return WireJSON::parse(message.data).value(); }
std::string text(const WireJSON& value, std::string_view key) {
  const WireJSON* found = value[key];
  return found != nullptr && found->stringValue() != nullptr ? *found->stringValue() : "";
}

TEST_F(RelayAgentTest, AnOwnersRequestReachesTheNodeMarkedAsTheOwnersBrowser) {
  startAgent();
  BrowserChannel channel = openChannel(1);
  ASSERT_TRUE(channel.session);
  channel.sendMessage(PlainKind::Text,
                      R"({"kind":"http","method":"post","path":"/api/files/a?b=1","body":"aGk",)"
                      R"("headers":{"X-Varnel-Peer-ID":"forged","accept-language":"ko","cookie":"c=1","bad_name":"x"}})");
  auto answer = channel.next();
  ASSERT_TRUE(answer.has_value());
  WireJSON record = parsed(*answer);
  EXPECT_EQ(record["status"]->integerValue(), 200);
  EXPECT_EQ(text(*record["headers"], "x-node"), "yes");
  EXPECT_EQ(record["headers"]->operator[]("set-cookie"), nullptr);
  WireJSON seen = WireJSON::parse(*varnel::base::base64Decode(text(record, "body"))).value();
  EXPECT_EQ(text(seen, "method"), "POST");
  EXPECT_EQ(text(seen, "path"), "/api/files/a");
  EXPECT_EQ(text(seen, "body"), "hi");
  const WireJSON& headers = *seen["headers"];
  EXPECT_EQ(text(headers, "x-varnel-mesh"), "mesh-secret");
  EXPECT_EQ(text(headers, "x-varnel-peer-id"), "web");
  EXPECT_EQ(text(headers, "x-varnel-peer-name"), "웹 브라우저");
  EXPECT_EQ(text(headers, "accept-language"), "ko");
  EXPECT_EQ(headers["cookie"], nullptr);
  EXPECT_EQ(headers["bad_name"], nullptr);
  EXPECT_FALSE(channel.next().has_value());
  EXPECT_TRUE(channel.closed);
  EXPECT_EQ(channel.closeReason, "");

  // A route outside the owner's paths gets 403 and "forbidden".
  BrowserChannel refused = openChannel(2);
  ASSERT_TRUE(refused.session);
  refused.sendMessage(PlainKind::Text, R"({"kind":"http","path":"/api/info"})");
  auto forbidden = refused.next();
  ASSERT_TRUE(forbidden.has_value());
  EXPECT_EQ(parsed(*forbidden)["status"]->integerValue(), 403);
  EXPECT_FALSE(refused.next().has_value());
  EXPECT_EQ(refused.closeReason, "forbidden");

  // A WebSocket: the node sees the owner's marks, and messages go both ways.
  BrowserChannel pipe = openChannel(3);
  ASSERT_TRUE(pipe.session);
  pipe.sendMessage(PlainKind::Text, R"({"kind":"ws","path":"/ws"})");
  auto hello = pipe.next();
  ASSERT_TRUE(hello.has_value());
  EXPECT_EQ(text(*parsed(*hello)["headers"], "x-varnel-peer-id"), "web");
  // The node's long answers come as the same records whether the agent seals them as their
  // bytes arrive (binary) or once whole (text): full continuations, then the rest of its kind.
  using Records = std::vector<std::pair<std::uint8_t, std::size_t>>;
  const auto continuation = static_cast<std::uint8_t>(PlainKind::Continuation);
  struct Case {
    PlainKind kind;
    std::size_t size;
    Records records;
  };
  for (const Case& c : {Case{PlainKind::Binary, 3 * kRecordDataSize + 17,
                             {{continuation, kRecordDataSize}, {continuation, kRecordDataSize},
                              {continuation, kRecordDataSize}, {2, 17}}},
                        Case{PlainKind::Binary, 2 * kRecordDataSize, {{continuation, kRecordDataSize}, {2, kRecordDataSize}}},
                        Case{PlainKind::Text, kRecordDataSize + 3, {{continuation, kRecordDataSize}, {1, 3}}}}) {
    SCOPED_TRACE(c.size);
    std::string big(c.size, 'z');
    for (std::size_t i = 0; i < big.size(); i += 4093) big[i] = static_cast<char>('a' + i % 26);
    pipe.opened.clear();
    pipe.sendMessage(c.kind, big);
    auto echoed = pipe.next();
    ASSERT_TRUE(echoed.has_value());
    EXPECT_EQ(echoed->kind, c.kind);
    EXPECT_TRUE(echoed->data == big);
    EXPECT_EQ(pipe.opened, c.records);
  }
}

TEST_F(RelayAgentTest, LargeAnswersGoAsPiecesAndTooLargeOnesAreRefused) {
  startAgent();
  struct Case {
    std::size_t size;
    int status;
    bool inlineBody;
  };
  std::uint32_t id = 20;
  for (const Case& c : {Case{392832, 200, true}, Case{392833, 200, false}, Case{2 * kRecordDataSize + 5, 200, false},
                        Case{kAnswerBodyLimit + 1, 502, true}}) {
    SCOPED_TRACE(c.size);
    BrowserChannel channel = openChannel(id++);
    ASSERT_TRUE(channel.session);
    channel.sendMessage(PlainKind::Text, R"({"kind":"http","path":"/api/files/size/)" + std::to_string(c.size) + R"("})");
    auto answer = channel.next();
    ASSERT_TRUE(answer.has_value());
    WireJSON record = parsed(*answer);
    EXPECT_EQ(record["status"]->integerValue(), c.status);
    std::string body = *varnel::base::base64Decode(text(record, "body"));
    EXPECT_EQ(body.empty(), !c.inlineBody);
    while (auto piece = channel.next()) {
      EXPECT_EQ(piece->kind, PlainKind::Binary);
      EXPECT_LE(piece->data.size(), kRecordDataSize);
      body += piece->data;
    }
    EXPECT_EQ(channel.closeReason, "");
    if (c.status == 200) {
      EXPECT_EQ(body, std::string(c.size, 'b'));
    } else {
      EXPECT_EQ(body, "답이 20 MiB보다 커요");
    }
  }
}

TEST_F(RelayAgentTest, AGuestReachesOnlyTheWebSocketMarkedAsTheGuest) {
  startAgent();
  const std::string pass = service.issue({.typ = "share", .sub = "Guest-1", .owner = "acct", .node = "n1",
                                          .name = "손님 A", .email = "a b@x.kr", .key = agentKeyText(clientKey),
                                          .exp = currentUnixSeconds() + 600});
  struct Case {
    const char* request;
    const char* reason;
  };
  for (const Case& c : {Case{R"({"kind":"http","path":"/ws"})", "forbidden"},
                        Case{R"({"kind":"ws","path":"/ws?x=1"})", "forbidden"},
                        Case{R"({"kind":"ws","path":"/screen"})", "forbidden"}}) {
    SCOPED_TRACE(c.request);
    BrowserChannel channel = openChannel(10, pass);
    ASSERT_TRUE(channel.session);
    channel.sendMessage(PlainKind::Text, c.request);
    while (channel.next().has_value()) {
    }
    EXPECT_EQ(channel.closeReason, c.reason);
  }
  BrowserChannel pipe = openChannel(11, pass);
  ASSERT_TRUE(pipe.session);
  pipe.sendMessage(PlainKind::Text, R"({"kind":"ws","path":"/ws"})");
  auto hello = pipe.next();
  ASSERT_TRUE(hello.has_value());
  const WireJSON seen = parsed(*hello);
  const WireJSON& headers = *seen["headers"];
  EXPECT_EQ(text(headers, "x-varnel-guest"), "mesh-secret");
  EXPECT_EQ(text(headers, "x-varnel-guest-account"), "guest-1");
  EXPECT_EQ(text(headers, "x-varnel-guest-name"), "%EC%86%90%EB%8B%98%20A");
  EXPECT_EQ(text(headers, "x-varnel-guest-email"), "a%20b@x.kr");
  EXPECT_EQ(headers["x-varnel-mesh"], nullptr);
  EXPECT_EQ(headers["x-varnel-peer-id"], nullptr);
}

// A guest's channel ends when the pass it was opened with expires, on the agent's clock;
// a channel of the same guest opened with a later pass goes on.
TEST_F(RelayAgentTest, AGuestChannelEndsWhenThePassItWasOpenedWithExpires) {
  manualClock.setWall(std::chrono::system_clock::now());
  startAgent([&](RelayAgent::Options& options) { options.clock = &manualClock; });
  const auto pass = [&](std::int64_t lasts) {
    return service.issue({.typ = "share", .sub = "guest", .owner = "acct", .node = "n1", .name = "손님",
                          .key = agentKeyText(clientKey), .exp = currentUnixSeconds() + lasts});
  };
  BrowserChannel shortPass = openChannel(1, pass(600));
  BrowserChannel longPass = openChannel(2, pass(6000));
  for (BrowserChannel* channel : {&shortPass, &longPass}) {
    ASSERT_TRUE(channel->session);
    channel->sendMessage(PlainKind::Text, R"({"kind":"ws","path":"/ws"})");
    ASSERT_TRUE(channel->next().has_value());  // the node's first message
  }
  manualClock.advance(std::chrono::seconds(660));
  EXPECT_FALSE(shortPass.next().has_value());
  EXPECT_TRUE(shortPass.closed);
  EXPECT_EQ(shortPass.closeReason, "expired");
  longPass.sendMessage(PlainKind::Text, "still here");
  auto echoed = longPass.next();
  ASSERT_TRUE(echoed.has_value());
  EXPECT_EQ(echoed->data, "still here");
}

TEST_F(RelayAgentTest, ATamperedRecordEndsItsChannelAndNothingElse) {
  startAgent();
  BrowserChannel tampered = openChannel(1);
  BrowserChannel other = openChannel(2);
  ASSERT_TRUE(tampered.session && other.session);
  auto sealed = tampered.session->seal(std::string("\x01", 1) + R"({"kind":"ws","path":"/ws"})");
  std::string frame = makeFrame(FrameKind::Data, 1, sealed.value());
  frame.back() ^= 1;
  tampered.socket->sendBinary(frame);
  EXPECT_FALSE(tampered.next().has_value());
  EXPECT_EQ(tampered.closeReason, "out of order");

  other.sendMessage(PlainKind::Text, R"({"kind":"ws","path":"/ws"})");
  EXPECT_TRUE(other.next().has_value());
}

// A node that answers the upgrade a byte a second without ever ending its head, so a
// channel's connect to it waits as long as the test lasts, however slow the build.
class SlowNode {
 public:
  SlowNode() : listener_(varnel::http::Socket::listen("127.0.0.1", 0, 4).releaseValue()) {
    thread_ = std::thread([this] {
      auto socket = listener_->accept();
      if (socket.isError()) return;
      const std::string head = "HTTP/1.1 101 Switching Protocols\r\n";
      std::unique_lock lock(lock_);
      for (std::size_t at = 0; !released_; ++at) {
        (void)socket.value()->write(at < head.size() ? head.substr(at, 1) : std::string(at % 2 == 0 ? "x" : "\n"));
        changed_.wait_for(lock, std::chrono::seconds(1), [this] { return released_; });
      }
      socket.value()->close();
    });
  }
  ~SlowNode() { release(); }
  std::uint16_t port() { return listener_->localPort(); }
  // Ends the answer (the connect then fails) and the node's thread.
  void release() {
    {
      std::lock_guard guard(lock_);
      released_ = true;
    }
    changed_.notify_all();
    listener_->close();
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::shared_ptr<varnel::http::Socket> listener_;
  std::mutex lock_;
  std::condition_variable changed_;
  bool released_ = false;
  std::thread thread_;
};

// A channel whose thread is held up by the node (here a connect whose answer never ends)
// while the browser keeps sending: its queue grows to 34 MiB and no further; the record that
// would pass it closes the channel "too large" at once, and the connection and other
// channels go on.
TEST_F(RelayAgentTest, AChannelQueuesAtMost34MiBAndClosesTooLargeBeyondIt) {
  SlowNode slowNode;
  startAgent([&](RelayAgent::Options& options) {
    options.nodeAddr = "127.0.0.1:" + std::to_string(slowNode.port());
  });
  BrowserChannel stuck = openChannel(1);
  ASSERT_TRUE(stuck.session);
  stuck.sendMessage(PlainKind::Text, R"({"kind":"ws","path":"/ws"})");
  // 33 pieces of 1 MiB, each a record of its own: all queued, the channel open.
  const std::string piece(kRecordDataSize, 'q');
  const std::size_t sealedPiece = kRecordDataSize + 1 + 16;
  for (int i = 0; i < 33; ++i) stuck.sendMessage(PlainKind::Binary, piece);
  ASSERT_TRUE(varnel::test_support::eventually([&] { return agent->queuedBytes() == 33 * sealedPiece; }))
      << agent->queuedBytes();
  EXPECT_LE(33 * sealedPiece, RelayAgent::kInboxLimit);
  EXPECT_GT(35 * sealedPiece, RelayAgent::kInboxLimit);
  EXPECT_EQ(agent->channelCount(), 1u);
  // Two more: the 35th passes 34 MiB.
  stuck.sendMessage(PlainKind::Binary, piece);
  stuck.sendMessage(PlainKind::Binary, piece);
  EXPECT_FALSE(stuck.next().has_value());
  EXPECT_EQ(stuck.closeReason, "too large");
  EXPECT_EQ(agent->queuedBytes(), 0u);  // dropped, not kept until the thread comes back
  // The connection stays: a new channel still completes its handshake.
  BrowserChannel other = openChannel(2);
  EXPECT_TRUE(other.session);
  {
    std::lock_guard guard(stateLock);
    EXPECT_EQ(states.back(), "online|");
  }
  slowNode.release();  // the held connect fails now, and the stuck thread ends
}

// A relay that proves nothing: it takes one connection, sends a challenge, says ready after
// the first frame (the proof), then sends `afterReady` and records every frame the agent
// sends until the agent closes.
class FakeRelay {
 public:
  using Codec = varnel::http::WebSocketCodec;
  explicit FakeRelay(std::string afterReady = {})
      : listener_(varnel::http::Socket::listen("127.0.0.1", 0, 4).releaseValue()),
        thread_([this, afterReady = std::move(afterReady)] { serve(afterReady); }) {}
  ~FakeRelay() {
    listener_->close();
    thread_.join();
  }
  std::uint16_t port() { return listener_->localPort(); }
  // The frames the agent sent, once it closed (nothing within 20 s: the test fails).
  std::optional<std::vector<Codec::Frame>> frames() {
    auto future = seen_.get_future();
    if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return std::nullopt;
    return future.get();
  }

 private:
  void serve(const std::string& afterReady) {
    auto socket = listener_->accept();
    if (socket.isError()) return seen_.set_value({});
    auto raw = socket.value();
    std::string bytes;
    while (bytes.find("\r\n\r\n") == std::string::npos && raw->waitReadable(20)) bytes += *raw->read(65536).value();
    const auto at = bytes.find("Sec-WebSocket-Key: ") + 19;
    const std::string key = bytes.substr(at, bytes.find("\r\n", at) - at);
    const X25519PrivateKey challenge = X25519PrivateKey::generate();
    (void)raw->write("HTTP/1.1 101 Switching Protocols\r\nSec-WebSocket-Accept: " + Codec::acceptKey(key) +
                     "\r\n\r\n" +
                     Codec::encode(Codec::Opcode::Text,
                                   R"({"type":"challenge","e":")" + agentKeyText(challenge) + R"(","nonce":")" +
                                       encodeBase64Url(std::string(32, 'n')) + R"("})",
                                   true, std::nullopt));
    std::vector<Codec::Frame> frames;
    std::string in;
    bool readySent = false;
    while (raw->waitReadable(20)) {
      auto piece = raw->read(65536);
      if (piece.isError() || !piece.value()) break;
      in += *piece.value();
      std::size_t used = 0;
      while (auto decoded = Codec::decode(in, used).value()) {
        frames.push_back(decoded->frame);
        used += decoded->size;
      }
      in.erase(0, used);
      if (!readySent && !frames.empty()) {
        readySent = true;
        (void)raw->write(Codec::encode(Codec::Opcode::Text, R"({"type":"ready"})", true, std::nullopt));
        if (!afterReady.empty()) (void)raw->write(afterReady, 20);
      }
    }
    seen_.set_value(frames);
    raw->close();
  }

  std::shared_ptr<varnel::http::Socket> listener_;
  std::promise<std::vector<Codec::Frame>> seen_;
  std::thread thread_;
};

// The relay's messages are held to 1 MiB before they are buffered: a frame that announces
// more ends the connection once its first mebibyte came, the rest never sent. (The agent's
// 1009 close frame may be lost to the reset of a socket closed with bytes unread.)
TEST_F(RelayAgentTest, ARelayFrameOverOneMebibyteEndsTheConnectionBeforeItsRestComes) {
  using Codec = varnel::http::WebSocketCodec;
  const std::string frame = Codec::encode(Codec::Opcode::Binary, std::string(4 * kMaxRelayMessage, '\x02'), true,
                                          std::nullopt);
  FakeRelay fake(frame.substr(0, kMaxRelayMessage + 65536));
  agent.emplace(RelayAgent::Options{.plain = true,
                                    .relayHost = "127.0.0.1",
                                    .relayPort = fake.port(),
                                    .identity = *identity,
                                    .serviceKey = service.publicKey(),
                                    .nodeAddr = "127.0.0.1:" + std::to_string(node.port),
                                    .onState = [this](std::string_view state, std::string_view message) {
                                      std::lock_guard guard(stateLock);
                                      states.emplace_back(std::string(state) + "|" + std::string(message));
                                    }});
  loop = std::thread([this] { agent->run(); });
  EXPECT_TRUE(fake.frames().has_value());  // the agent closed
  // Online once, then the connection ended (the state may pass "online" before a look).
  EXPECT_TRUE(varnel::test_support::eventually([&] {
    std::lock_guard guard(stateLock);
    return states.size() >= 3 && states[1] == "online|" && states[2].starts_with("connecting|중계기와 끊겼어요");
  }));
}

// The relay connection is pinged on the agent's clock; a relay that never answers a ping
// loses the connection after one more interval, and the agent dials again.
TEST_F(RelayAgentTest, APingWithoutItsPongDropsTheRelayConnection) {
  FakeRelay fake;
  relayPort = fake.port();
  startAgent([&](RelayAgent::Options& options) {
    options.clock = &manualClock;
    options.pingInterval = 0.3;
  });
  // The keep-alive waits on the clock: moving it sends the ping, whose pong never comes.
  ASSERT_TRUE(varnel::test_support::eventually([&] { return manualClock.waitingCount() > 0; }));
  manualClock.advance(std::chrono::milliseconds(300));
  const auto got = fake.frames();
  ASSERT_TRUE(got.has_value());
  ASSERT_GE(got->size(), 2u);
  EXPECT_EQ((*got)[0].opcode, varnel::http::WebSocketCodec::Opcode::Text);  // the proof
  EXPECT_EQ(got->back().opcode, varnel::http::WebSocketCodec::Opcode::Ping);
  ASSERT_TRUE(varnel::test_support::eventually([&] {
    std::lock_guard guard(stateLock);
    return states.back().starts_with("connecting|");
  }));
}

// The relay behind a loopback TLS front (testdata/tls_front.py), as deployed, with
// certificates from a CA made for the test: one front port per server certificate.
class RelayAgentTlsTest : public RelayAgentTest {
 protected:
  void SetUp() override {
    RelayAgentTest::SetUp();
    const std::string dir = folder.path().string();
    caFile = dir + "/ca.pem";
    // ca signs "localhost" and "relay.other.example"; stranger, trusted by nobody, signs
    // another "localhost".
    const std::string make =
        "(cd " + dir + " && set -e && for ca in ca stranger; do "
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout $ca.key -out $ca.pem "
        "-subj /CN=varnel-$ca -days 1; done && "
        "leaf() { openssl req -x509 -CA $1.pem -CAkey $1.key -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
        "-keyout $2.key -out $2.pem -subj /CN=$3 -addext subjectAltName=DNS:$3 -days 1; } && "
        "leaf ca localhost localhost && leaf ca other relay.other.example && leaf stranger strange localhost"
        ") 2>/dev/null";
    ASSERT_EQ(std::system(make.c_str()), 0);
    std::string command = "python3 " VARNEL_RELAY_TESTDATA "/tls_front.py " + std::to_string(relayPort);
    for (const char* leaf : {"localhost", "other", "strange"}) command += " " + dir + "/" + leaf + ".pem " + dir + "/" + leaf + ".key";
    front.emplace(command);
    const auto ports = front->readLine();
    ASSERT_TRUE(ports);
    std::istringstream in(*ports);
    in >> localhostPort >> otherNamePort >> strangerPort;
    ASSERT_NE(strangerPort, 0);
  }
  void TearDown() override {
    RelayAgentTest::TearDown();
    front.reset();
  }
  std::vector<std::string> logged() {
    std::lock_guard guard(logLock);
    return lines;
  }

  varnel::test_support::TempFolder folder{"varnel-relay-tls"};
  std::string caFile;
  std::optional<varnel::test_support::PeerProcess> front;
  std::uint16_t localhostPort = 0, otherNamePort = 0, strangerPort = 0;
  std::mutex logLock;
  std::vector<std::string> lines;
};

TEST_F(RelayAgentTlsTest, TheAgentReachesTheRelayByNameOverTls) {
  startAgent([&](RelayAgent::Options& options) {
    options.plain = false;
    options.relayHost = "localhost";
    options.relayPort = localhostPort;
    options.caFile = caFile;
  });
  EXPECT_EQ(relay->stats().nodes, 1u);
  // A WebSocket through the channel: pieces both ways while the agent's reader reads.
  BrowserChannel pipe = openChannel(3);
  ASSERT_TRUE(pipe.session);
  pipe.sendMessage(PlainKind::Text, R"({"kind":"ws","path":"/ws"})");
  auto hello = pipe.next();
  ASSERT_TRUE(hello.has_value());
  EXPECT_EQ(text(*parsed(*hello)["headers"], "x-varnel-peer-id"), "web");
  const std::string big(3 * kRecordDataSize + 17, 'z');
  for (int round = 0; round < 2; ++round) {
    pipe.sendMessage(PlainKind::Binary, big);
    auto echoed = pipe.next();
    ASSERT_TRUE(echoed.has_value());
    EXPECT_EQ(echoed->data, big);
  }
}

// Each refusal is a "connecting" report, never "online", with the reason in the log line, and
// comes within the dial's deadline.
TEST_F(RelayAgentTlsTest, AnUnverifiedRelayOrAnUnknownNameIsRefusedWithWhy) {
  struct Case {
    const char* what;
    std::string host;
    std::uint16_t port;
    std::string caFile;
    std::string why;
  };
  const Case cases[] = {
      {"a certificate for another name", "localhost", otherNamePort, caFile,
       "인증서를 믿을 수 없어요 (localhost): hostname mismatch"},
      {"a CA nobody trusts", "localhost", strangerPort, caFile,
       "인증서를 믿을 수 없어요 (localhost): unable to get local issuer certificate"},
      {"the system's store alone", "localhost", localhostPort, "", "인증서를 믿을 수 없어요 (localhost): "},
      {"a name that does not resolve", "relay.invalid", localhostPort, caFile, "주소를 찾지 못했어요: relay.invalid ("},
  };
  constexpr double kDial = 5;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    {
      std::lock_guard guard(logLock);
      lines.clear();
    }
    {
      std::lock_guard guard(stateLock);
      states.clear();
    }
    const auto began = std::chrono::steady_clock::now();
    agent.emplace(RelayAgent::Options{.relayHost = c.host,
                                      .relayPort = c.port,
                                      .caFile = c.caFile,
                                      .identity = *identity,
                                      .serviceKey = service.publicKey(),
                                      .nodeAddr = "127.0.0.1:" + std::to_string(node.port),
                                      .secret = "mesh-secret",
                                      .log = [this](std::string_view line) {
                                        std::lock_guard guard(logLock);
                                        lines.emplace_back(line);
                                      },
                                      .onState = [this](std::string_view state, std::string_view message) {
                                        std::lock_guard guard(stateLock);
                                        states.emplace_back(std::string(state) + "|" + std::string(message));
                                      },
                                      .dialTimeout = kDial});
    loop = std::thread([this] { agent->run(); });
    const std::string expected = "중계기에 닿지 못했어요 (1초 뒤 다시): " + c.why;
    EXPECT_TRUE(varnel::test_support::eventually([&] {
      for (const std::string& line : logged()) {
        if (line.starts_with(expected)) return true;
      }
      return false;
    })) << (logged().empty() ? std::string() : logged().front());
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::duration<double>(kDial + 2));
    agent->stop();
    loop.join();
    agent.reset();
    EXPECT_EQ(relay->stats().nodes, 0u);
    std::lock_guard guard(stateLock);
    ASSERT_GE(states.size(), 2u);
    EXPECT_EQ(states[0], "connecting|");
    EXPECT_EQ(states[1], "connecting|중계기에 닿지 못했어요 (1초 뒤 다시)");
  }
}

// A relay that takes the connection and never answers the TLS handshake: stop() ends the
// dial at once instead of after its deadline.
TEST_F(RelayAgentTest, StopEndsADialUnderWay) {
  auto silent = varnel::http::Socket::listen("127.0.0.1", 0, 4).value();
  agent.emplace(RelayAgent::Options{.relayHost = "127.0.0.1",
                                    .relayPort = silent->localPort(),
                                    .identity = *identity,
                                    .serviceKey = service.publicKey(),
                                    .nodeAddr = "127.0.0.1:" + std::to_string(node.port),
                                    .secret = "mesh-secret",
                                    .dialTimeout = varnel::test_support::kPatienceSeconds});
  loop = std::thread([this] { agent->run(); });
  auto taken = silent->accept();
  ASSERT_TRUE(taken.isOk());
  // The agent's hello is the sign that it waits in the handshake now.
  ASSERT_TRUE(taken.value()->waitReadable(varnel::test_support::kPatienceSeconds));
  const auto began = std::chrono::steady_clock::now();
  agent->stop();
  loop.join();
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(10));
  taken.value()->close();
  silent->close();
}

TEST_F(RelayAgentTest, ReconnectsAfterADoublingDelayOnTheClockAndReportsEachStateOnce) {
  varnel::base::ManualClock& clock = manualClock;
  relay->stop();
  agent.emplace(RelayAgent::Options{
      .plain = true,
      .relayHost = "127.0.0.1",
      .relayPort = relayPort,
      .identity = *identity,
      .serviceKey = service.publicKey(),
      .nodeAddr = "127.0.0.1:1",
      .onState = [this](std::string_view state, std::string_view message) {
        std::lock_guard guard(stateLock);
        states.emplace_back(std::string(state) + "|" + std::string(message));
      },
      .clock = &clock});
  loop = std::thread([this] { agent->run(); });
  const std::vector<std::string> expected = {
      "connecting|",
      "connecting|중계기에 닿지 못했어요 (1초 뒤 다시)",
      "connecting|중계기에 닿지 못했어요 (2초 뒤 다시)",
      "connecting|중계기에 닿지 못했어요 (4초 뒤 다시)",
      "connecting|중계기에 닿지 못했어요 (8초 뒤 다시)",
      "connecting|중계기에 닿지 못했어요 (16초 뒤 다시)",
      "connecting|중계기에 닿지 못했어요 (32초 뒤 다시)",
      "connecting|중계기에 닿지 못했어요 (60초 뒤 다시)",
      "connecting|중계기에 닿지 못했어요 (60초 뒤 다시)",
  };
  const int delays[] = {1, 2, 4, 8, 16, 32, 60};
  for (std::size_t step = 0; step < std::size(delays); ++step) {
    ASSERT_TRUE(varnel::test_support::eventually([&] {
      std::lock_guard guard(stateLock);
      return states.size() == step + 2 && clock.waitingCount() > 0;
    })) << step;
    // Just short of the delay nothing happens.
    clock.advance(std::chrono::seconds(delays[step]) - std::chrono::milliseconds(1));
    {
      std::lock_guard guard(stateLock);
      EXPECT_EQ(states.size(), step + 2);
    }
    clock.advance(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(varnel::test_support::eventually([&] {
    std::lock_guard guard(stateLock);
    return states.size() >= 8;
  }));
  std::lock_guard guard(stateLock);
  // The same pair twice in a row is reported once.
  EXPECT_EQ(std::vector<std::string>(states.begin(), states.end()),
            std::vector<std::string>(expected.begin(), expected.begin() + 8));
}

TEST_F(RelayAgentTest, ARefusedCertificateIsReportedAsFailedWithoutConnectingInBetween) {
  varnel::base::ManualClock& clock = manualClock;
  varnel::net::relay_testing::TestService stranger;
  const std::string certText = stranger.issue({.typ = "node", .sub = "acct", .node = "n1",
                                               .key = agentKeyText(nodeKey), .exp = currentUnixSeconds() + 3600});
  agent.emplace(RelayAgent::Options{
      .plain = true,
      .relayHost = "127.0.0.1",
      .relayPort = relayPort,
      .identity = NodeIdentity{verifyNode(certText, stranger.publicKey()).value(), nodeKey},
      .serviceKey = service.publicKey(),
      .onState = [this](std::string_view state, std::string_view message) {
        std::lock_guard guard(stateLock);
        states.emplace_back(std::string(state) + "|" + std::string(message));
      },
      .clock = &clock});
  loop = std::thread([this] { agent->run(); });
  ASSERT_TRUE(varnel::test_support::eventually([&] {
    std::lock_guard guard(stateLock);
    return states.size() == 2 && clock.waitingCount() > 0;
  }));
  clock.advance(std::chrono::seconds(1));
  ASSERT_TRUE(varnel::test_support::eventually([&] {
    std::lock_guard guard(stateLock);
    return states.size() == 3;
  }));
  std::lock_guard guard(stateLock);
  EXPECT_EQ(states, (std::vector<std::string>{"connecting|", "failed|" + std::string(kCertRefusedText) + " (1초 뒤 다시)",
                                              "failed|" + std::string(kCertRefusedText) + " (2초 뒤 다시)"}));
}

// The hosted service's renewal endpoint, as far as the tests need it: it renews with the
// certificate it is given or says that the PC was revoked.
class RenewalStandIn {
 public:
  explicit RenewalStandIn(std::function<varnel::http::HTTPServer::Response(const std::string& body)> answer)
      : server_({.host = "127.0.0.1", .port = 0},
                [this, answer](std::shared_ptr<varnel::http::HTTPConnection> connection,
                               varnel::http::HTTPServer::Request request) {
                  ++requests;
                  connection->respond(answer(request.body));
                }) {
    url = "http://127.0.0.1:" + std::to_string(server_.start().value()) + "/api/app/relay/renew";
  }
  ~RenewalStandIn() { server_.stop(); }
  std::string url;
  std::atomic<int> requests{0};

 private:
  varnel::http::HTTPServer server_;
};

TEST_F(RelayAgentTest, RenewalAtHalfTheLifeSwapsTheCertificateWithoutDroppingOpenChannels) {
  varnel::test_support::TempFolder folder;
  const auto certPath = folder.path() / "relay-cert.txt";
  const std::int64_t now = currentUnixSeconds();
  manualClock.setWall(std::chrono::system_clock::time_point(std::chrono::seconds(now)));
  const std::string first = service.issue({.typ = "node", .sub = "acct", .node = "n1", .key = agentKeyText(nodeKey),
                                           .iat = now, .exp = now + 1000});
  const std::string renewed = service.issue({.typ = "node", .sub = "acct", .node = "n1", .key = agentKeyText(nodeKey),
                                             .iat = now + 1800, .exp = now + 7 * 86400});
  RenewalStandIn renewal([&](const std::string& body) {
    EXPECT_NE(body.find(first), std::string::npos);
    return varnel::http::HTTPServer::Response::json(WireJSON::parse(R"({"cert":")" + renewed + R"("})").value());
  });
  agent.emplace(RelayAgent::Options{
      .plain = true,
      .relayHost = "127.0.0.1",
      .relayPort = relayPort,
      .identity = NodeIdentity{verifyNode(first, service.publicKey()).value(), nodeKey},
      .serviceKey = service.publicKey(),
      .nodeAddr = "127.0.0.1:" + std::to_string(node.port),
      .secret = "mesh-secret",
      .onState = [this](std::string_view state, std::string_view message) {
        std::lock_guard guard(stateLock);
        states.emplace_back(std::string(state) + "|" + std::string(message));
      },
      .clock = &manualClock,
      .renewURL = renewal.url,
      .certPath = certPath.string()});
  loop = std::thread([this] { agent->run(); });
  ASSERT_TRUE(varnel::test_support::eventually([this] {
    std::lock_guard guard(stateLock);
    return !states.empty() && states.back() == "online|";
  }));
  BrowserChannel pipe = openChannel(5);
  ASSERT_TRUE(pipe.session);
  pipe.sendMessage(PlainKind::Text, R"({"kind":"ws","path":"/ws"})");
  ASSERT_TRUE(pipe.next().has_value());
  // Not due before half the life: nothing was asked.
  EXPECT_EQ(renewal.requests.load(), 0);

  ASSERT_TRUE(varnel::test_support::eventually([&] { return manualClock.waitingCount() > 0; }));
  manualClock.advance(std::chrono::minutes(30));
  ASSERT_TRUE(varnel::test_support::eventually([&] { return agent->certText() == renewed; }));
  EXPECT_EQ(renewal.requests.load(), 1);
  std::ifstream file(certPath);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(file), {}), renewed);
  // The open channel still carries messages, and the connection was never lost.
  pipe.sendMessage(PlainKind::Text, "still here");
  auto echoed = pipe.next();
  ASSERT_TRUE(echoed.has_value());
  EXPECT_EQ(echoed->data, "still here");
  std::lock_guard guard(stateLock);
  EXPECT_EQ(states, (std::vector<std::string>{"connecting|", "online|"}));
}

TEST_F(RelayAgentTest, ARevokedPCStopsUsingTheRelay) {
  RenewalStandIn renewal([](const std::string&) {
    return varnel::http::HTTPServer::Response::json(WireJSON::parse(R"({"error":{"code":"revoked"}})").value(), 403);
  });
  // A certificate without expiry is renewed at once.
  const std::string cert = service.issue({.typ = "node", .sub = "acct", .node = "n1", .key = agentKeyText(nodeKey)});
  agent.emplace(RelayAgent::Options{
      .plain = true,
      .relayHost = "127.0.0.1",
      .relayPort = relayPort,
      .identity = NodeIdentity{verifyNode(cert, service.publicKey()).value(), nodeKey},
      .serviceKey = service.publicKey(),
      .onState = [this](std::string_view state, std::string_view message) {
        std::lock_guard guard(stateLock);
        states.emplace_back(std::string(state) + "|" + std::string(message));
      },
      .clock = &manualClock,
      .renewURL = renewal.url});
  loop = std::thread([this] { agent->run(); });
  ASSERT_TRUE(varnel::test_support::eventually([this] {
    std::lock_guard guard(stateLock);
    return !states.empty() && states.back() == "failed|" + std::string(kRevokedText);
  }));
  EXPECT_TRUE(agent->isRevoked());
  ASSERT_TRUE(varnel::test_support::eventually([&] { return relay->stats().nodes == 0; }));
  // Time passes: no new connection, no new renewal.
  manualClock.advance(std::chrono::hours(2));
  EXPECT_EQ(relay->stats().nodes, 0u);
  EXPECT_EQ(renewal.requests.load(), 1);
}

TEST(ChannelForwarder, AllowedPathsAndForwardableHeaders) {
  struct PathCase {
    const char* path;
    bool allowed;
  };
  for (const PathCase& c : {PathCase{"/ws", true}, PathCase{"/ws?a=1", true}, PathCase{"/screen", true},
                            PathCase{"/api/files/", true}, PathCase{"/api/files/a/b?c=d", true},
                            PathCase{"//ws", false}, PathCase{"/ws/", false}, PathCase{"/api/files/../info", false},
                            PathCase{"/api/files/%2e%2e/x", false}, PathCase{"/api/files/a b", false},
                            PathCase{"/ws#x", false}, PathCase{"http://h/ws", false}, PathCase{"/api/info", false},
                            PathCase{"/api/files/%zz", false}}) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(allowedPath(c.path), c.allowed);
  }
  for (const char* refused : {"cookie", "Authorization", "host", "origin", "referer", "content-length", "connection",
                              "X-Varnel-Mesh", "sec-websocket-key", "proxy-authorization", "a_b", "", "upgrade"}) {
    SCOPED_TRACE(refused);
    EXPECT_FALSE(forwardableHeader(refused));
  }
  EXPECT_TRUE(forwardableHeader("Accept-Language"));
  EXPECT_TRUE(forwardableHeader("if-none-match"));
}

// The share client of another PC's user, against the same relay, agent and node stand-in.
class ShareClientTest : public RelayAgentTest {
 protected:
  void TearDown() override {
    if (share) share->stop();
    if (shareLoop.joinable()) shareLoop.join();
    share.reset();
    RelayAgentTest::TearDown();
  }

  std::string passFor(const std::string& node, std::int64_t exp, const std::string& sub = "guest-1") {
    return service.issue({.typ = "share", .sub = sub, .owner = "acct", .node = node, .name = "손님 A",
                          .email = "a@x.kr", .key = agentKeyText(shareKey), .exp = exp});
  }

  void startShare() {
    share.emplace(ShareClient::Options{.plain = true,
                                       .relayHost = "127.0.0.1",
                                       .relayPort = relayPort,
                                       .serviceKey = service.publicKey(),
                                       .key = shareKey,
                                       .log = [this](std::string_view line) {
                                         std::lock_guard guard(stateLock);
                                         shareLines.emplace_back(line);
                                       },
                                       .clock = &manualClock});
    shareLoop = std::thread([this] { share->run(); });
  }

  std::size_t linesOf(std::string_view text) {
    std::lock_guard guard(stateLock);
    return static_cast<std::size_t>(std::count(shareLines.begin(), shareLines.end(), std::string(text)));
  }

  bool online(const std::string& node) {
    for (const SharedNode& shared : share->shares()) {
      if (shared.node == node) return shared.online;
    }
    return false;
  }

  X25519PrivateKey shareKey = X25519PrivateKey::generate();
  std::vector<std::string> shareLines;  // guarded by stateLock
  std::optional<ShareClient> share;
  std::thread shareLoop;
};

constexpr std::string_view kShareReady = "공유받은 세션: 중계기에 붙었어요";

// The next whole message of a guest channel, or nothing once it ended (the channel is closed
// when nothing comes in time).
std::optional<AssembledMessage> guestNext(GuestChannel& channel, double seconds = 20) {
  auto pending = std::async(std::launch::async, [&channel] { return channel.receive(); });
  if (pending.wait_for(std::chrono::duration<double>(seconds)) != std::future_status::ready) channel.close("");
  auto got = pending.get();
  if (got.isError() || !got.value()) return std::nullopt;
  return *got.value();
}

TEST_F(ShareClientTest, SetPassesTakesAWholeValidSetOrKeepsTheOldOne) {
  startShare();
  const std::int64_t exp = currentUnixSeconds() + 600;
  ASSERT_TRUE(share->setPasses({passFor("n1", exp)}).isOk());
  const std::vector<SharedNode> before = share->shares();
  ASSERT_EQ(before.size(), 1u);

  std::vector<std::string> tooMany;
  for (int i = 0; i < 65; ++i) tooMany.push_back(passFor("n" + std::to_string(i), exp));
  const std::string otherKey = service.issue({.typ = "share", .sub = "guest-1", .owner = "acct", .node = "n2",
                                              .key = agentKeyText(X25519PrivateKey::generate()), .exp = exp});
  struct Case {
    const char* name;
    std::vector<std::string> texts;
    const char* error;  // empty: taken
    std::vector<SharedNode> shared;
  };
  const std::vector<Case> cases{
      {"65 passes", tooMany, "통행증이 너무 많아요 (65개, 64개까지)", {}},
      {"a pass for another key", {passFor("n2", exp), otherKey}, "2번째 통행증", {}},
      {"two recipients", {passFor("n2", exp), passFor("n3", exp, "guest-2")}, "2번째 통행증", {}},
      {"one node in two spellings: the later expiry",
       {passFor("N2", exp), passFor("n2", exp + 60)},
       "",
       {{.node = "n2", .owner = "acct", .online = false, .exp = exp + 60}}},
      {"none", {}, "", {}},
  };
  std::vector<SharedNode> held = before;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = share->setPasses(c.texts);
    if (std::string_view(c.error).empty()) {
      ASSERT_TRUE(result.isOk()) << result.error().text();
      EXPECT_EQ(result.value(), c.shared);
      held = c.shared;
    } else {
      ASSERT_TRUE(result.isError());
      EXPECT_NE(result.error().text().find(c.error), std::string::npos) << result.error().text();
    }
    EXPECT_EQ(share->shares(), held);
  }
}

TEST_F(ShareClientTest, AGuestChannelReachesTheNodesWebSocketMarkedAsTheGuestUntilTheRelayGoes) {
  startAgent();
  startShare();
  ASSERT_TRUE(share->setPasses({passFor("n1", currentUnixSeconds() + 600)}).isOk());
  ASSERT_TRUE(varnel::test_support::eventually([&] { return online("n1"); }));
  EXPECT_EQ(share->publicKey(), agentKeyText(shareKey));

  std::vector<std::shared_ptr<GuestChannel>> channels;
  for (std::uint32_t expected : {1u, 2u}) {
    auto opened = share->openChannel("N1");
    ASSERT_TRUE(opened.isOk()) << opened.error().text;
    std::shared_ptr<GuestChannel> channel = opened.value();
    EXPECT_EQ(channel->id(), expected);
    auto hello = guestNext(*channel);
    ASSERT_TRUE(hello.has_value());
    const WireJSON seen = parsed(*hello);
    EXPECT_EQ(text(seen, "path"), "/ws");
    const WireJSON& headers = *seen["headers"];
    EXPECT_EQ(text(headers, "x-varnel-guest"), "mesh-secret");
    EXPECT_EQ(text(headers, "x-varnel-guest-account"), "guest-1");
    EXPECT_EQ(headers["x-varnel-peer-id"], nullptr);
    channels.push_back(channel);
  }
  for (PlainKind kind : {PlainKind::Text, PlainKind::Binary}) {
    const std::string payload = kind == PlainKind::Text ? std::string("화면 켜기") : std::string(3 << 20, '\x07');
    ASSERT_TRUE(channels[0]->send(kind, payload));
    auto echoed = guestNext(*channels[0]);
    ASSERT_TRUE(echoed.has_value());
    EXPECT_EQ(echoed->kind, kind);
    EXPECT_EQ(echoed->data, payload);
  }

  // The relay's reactor ends with it, and every connection with the reactor.
  relay.reset();
  for (auto& channel : channels) {
    EXPECT_FALSE(guestNext(*channel).has_value());
    EXPECT_EQ(channel->farReason(), "offline");
  }
  ASSERT_TRUE(varnel::test_support::eventually([&] { return !online("n1"); }));
}

TEST_F(ShareClientTest, ANewerPassStaysOnTheConnectionAndAWithdrawnOneReplacesIt) {
  startAgent();
  startShare();
  const std::int64_t exp = currentUnixSeconds() + 600;
  ASSERT_TRUE(share->setPasses({passFor("n1", exp), passFor("n2", exp)}).isOk());
  ASSERT_TRUE(varnel::test_support::eventually([&] { return online("n1") && linesOf(kShareReady) == 1; }));
  auto before = share->openChannel("n1");
  ASSERT_TRUE(before.isOk()) << before.error().text;
  EXPECT_EQ(before.value()->id(), 1u);

  // A newer pass for n1 is presented on the same connection: its channel ids go on.
  ASSERT_TRUE(share->setPasses({passFor("n1", exp + 60), passFor("n2", exp)}).isOk());
  auto renewed = share->openChannel("n1");
  ASSERT_TRUE(renewed.isOk()) << renewed.error().text;
  EXPECT_EQ(renewed.value()->id(), 2u);
  EXPECT_EQ(linesOf(kShareReady), 1u);

  // The relay cannot drop a pass it was shown: only a new connection forgets n2. No delay
  // comes first (the clock never moves).
  auto kept = share->setPasses({passFor("n1", exp)});
  ASSERT_TRUE(kept.isOk());
  ASSERT_TRUE(varnel::test_support::eventually([&] { return linesOf(kShareReady) == 2 && online("n1"); }));
  EXPECT_EQ(share->shares().size(), 1u);
  auto opened = share->openChannel("n1");
  ASSERT_TRUE(opened.isOk()) << opened.error().text;
  EXPECT_EQ(opened.value()->id(), 1u);
}

TEST_F(ShareClientTest, ARefusedChannelGivesItsReason) {
  // An agent that trusts another service refuses every pass this relay lets through.
  varnel::net::relay_testing::TestService otherService;
  startAgent([&](RelayAgent::Options& options) { options.serviceKey = otherService.publicKey(); });
  startShare();
  const std::int64_t exp = currentUnixSeconds() + 600;
  ASSERT_TRUE(share->setPasses({passFor("n1", exp), passFor("n9", exp)}).isOk());
  ASSERT_TRUE(varnel::test_support::eventually([&] { return online("n1"); }));
  struct Case {
    const char* node;
    const char* reason;
  };
  for (const Case& c : {Case{"n1", "unauthorized"}, Case{"n9", "offline"}, Case{"n7", "offline"}}) {
    SCOPED_TRACE(c.node);
    auto opened = share->openChannel(c.node);
    ASSERT_TRUE(opened.isError());
    EXPECT_TRUE(opened.error().refused);
    EXPECT_EQ(opened.error().reason, c.reason);
    EXPECT_EQ(opened.error().text, std::string("공유한 사람의 PC가 채널을 열지 않았어요 (") + c.reason + ")");
  }
  EXPECT_TRUE(share->holdsPass("N9"));
  EXPECT_FALSE(share->holdsPass("n7"));
}

TEST_F(ShareClientTest, AnOpenThatIsNeverAnsweredIsRefusedAsATimeoutOnTheClock) {
  // A node that proves its key and then never answers an OPEN.
  const X25519PrivateKey silentKey = X25519PrivateKey::generate();
  const std::string cert = service.issue({.typ = "node", .sub = "acct", .node = "n2", .key = agentKeyText(silentKey),
                                          .exp = currentUnixSeconds() + 3600});
  auto silent = WebSocket::connect("127.0.0.1", relayPort, "/node", {{"Authorization", "Bearer " + cert}}, 10);
  ASSERT_TRUE(silent.isOk());
  std::shared_ptr<WebSocket> node = silent.value();
  auto challenge = agentReceiveWithin(*node);
  ASSERT_TRUE(challenge.has_value());
  const WireJSON record = WireJSON::parse(challenge->data).value();
  auto proof = nodeProof(silentKey, *decodeBase64Url(text(record, "e")), *decodeBase64Url(text(record, "nonce")));
  ASSERT_TRUE(proof.isOk());
  node->sendText(R"({"type":"proof","mac":")" + encodeBase64Url(proof.value()) + R"("})");
  ASSERT_TRUE(agentReceiveWithin(*node).has_value());  // ready
  std::atomic<bool> sawOpen{false};
  std::thread reader([&] {
    while (auto message = node->receive()) {
      auto frame = decodeFrame(message->data);
      if (frame.isOk() && frame.value().kind == FrameKind::Open) sawOpen = true;
    }
  });

  startShare();
  ASSERT_TRUE(share->setPasses({passFor("n2", currentUnixSeconds() + 600)}).isOk());
  ASSERT_TRUE(varnel::test_support::eventually([&] { return online("n2"); }));
  auto opening = std::async(std::launch::async, [&] { return share->openChannel("n2"); });
  // The keep-alive and the opener both wait on the clock once the OPEN is out.
  const bool waiting =
      varnel::test_support::eventually([&] { return sawOpen.load() && manualClock.waitingCount() >= 2; });
  if (waiting) manualClock.advance(std::chrono::seconds(30));
  if (!waiting) share->stop();
  auto opened = opening.get();
  node->close();
  reader.join();
  ASSERT_TRUE(waiting);
  ASSERT_TRUE(opened.isError());
  EXPECT_EQ(opened.error().reason, "timeout");
  EXPECT_EQ(opened.error().text, "공유한 사람의 PC가 채널을 열지 않았어요 (timeout)");
}

}  // namespace VARNEL_UNITY_ID
