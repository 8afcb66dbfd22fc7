// The relay on loopback: node agents and browsers are real WebSocket clients; the channel
// they open through it is the real handshake and real sealed records.
#include "net/relay/relay_server.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/json/wire_json.h"
#include "base/testing/eventually.h"
#include "http/client/http_client.h"
#include "http/io/socket.h"
#include "http/server/http_server.h"
#include "http/websocket/websocket.h"
#include "http/websocket/websocket_codec.h"
#include "net/relay/channel_crypto.h"
#include "net/relay/frame.h"
#include "net/relay/node_proof.h"
#include "net/relay/testing/test_service.h"

namespace VARNEL_UNITY_ID {

using namespace varnel::net;
using varnel::base::WireJSON;
using varnel::http::WebSocket;
using varnel::http::WebSocketMessage;
namespace test_support = varnel::test_support;

std::string keyText(const X25519PrivateKey& key) { return encodeBase64Url(bytesOf(key.publicKey())); }

// The next message within the patience, or nothing (the socket is then closed).
std::optional<WebSocketMessage> receiveWithin(WebSocket& socket, double seconds = 10) {
  auto pending = std::async(std::launch::async, [&socket] { return socket.receive(); });
  if (pending.wait_for(std::chrono::duration<double>(seconds)) != std::future_status::ready) {
    socket.close();
  }
  return pending.get();
}

// The next binary frame, skipping node lists.
std::optional<std::string> nextFrame(WebSocket& socket) {
  for (;;) {
    auto message = receiveWithin(socket);
    if (!message) return std::nullopt;
    if (message->kind == WebSocketMessage::Kind::Binary) return message->data;
  }
}

std::string member(const WireJSON& value, std::string_view key) {
  const WireJSON* found = value[key];
  return found != nullptr && found->stringValue() != nullptr ? *found->stringValue() : "";
}

class RelayServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    relay.emplace(RelayServer::Options{
        .serviceKey = service.publicKey(),
        .proofTimeout = 2,
        .log = [this](std::string_view line) {
          std::lock_guard guard(logLock);
          logLines.emplace_back(line);
        }});
    auto started = relay->start();
    ASSERT_TRUE(started.isOk());
    port = started.value();
  }

  std::string nodeCert(const X25519PrivateKey& key, std::string sub = "acct",
                       std::string node = "n1", std::int64_t exp = 0) {
    return service.issue({.typ = "node", .sub = sub, .node = node, .name = "작업 PC",
                          .key = keyText(key), .exp = exp});
  }
  std::string browserCert(std::string sub = "acct") {
    return service.issue({.typ = "browser", .sub = sub, .key = keyText(clientKey),
                          .exp = currentUnixSeconds() + 3600});
  }

  // A node agent that connected and proved its key (or tried to, with `proofKey`).
  std::shared_ptr<WebSocket> connectNode(const std::string& cert, const X25519PrivateKey& proofKey,
                                         bool expectReady = true) {
    auto connected = WebSocket::connect("127.0.0.1", port, "/node",
                                        {{"Authorization", "Bearer " + cert}}, 10);
    EXPECT_TRUE(connected.isOk());
    if (connected.isError()) return nullptr;
    auto socket = connected.value();
    auto challenge = receiveWithin(*socket);
    EXPECT_TRUE(challenge.has_value());
    if (!challenge) return nullptr;
    auto record = WireJSON::parse(challenge->data).value();
    EXPECT_EQ(member(record, "type"), "challenge");
    auto proof = nodeProof(proofKey, *decodeBase64Url(member(record, "e")),
                           *decodeBase64Url(member(record, "nonce")));
    socket->sendText(R"({"type":"proof","mac":")" + encodeBase64Url(proof.value()) + R"("})");
    auto ready = receiveWithin(*socket);
    if (expectReady) {
      EXPECT_TRUE(ready.has_value());
      if (ready) {
        EXPECT_EQ(ready->data, R"({"type":"ready"})");
      }
    } else {
      EXPECT_FALSE(ready.has_value());
    }
    return socket;
  }

  std::shared_ptr<WebSocket> connectBrowser(const std::string& cert) {
    auto connected = WebSocket::connect("127.0.0.1", port, "/client?cert=" + cert, {}, 10);
    EXPECT_TRUE(connected.isOk());
    return connected.isOk() ? connected.value() : nullptr;
  }

  bool logged(std::string_view text) {
    std::lock_guard guard(logLock);
    for (const auto& line : logLines) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

  varnel::net::relay_testing::TestService service;
  X25519PrivateKey nodeKey = X25519PrivateKey::generate();
  X25519PrivateKey clientKey = X25519PrivateKey::generate();
  // The log outlives the relay, whose reactor may still log while it stops.
  std::mutex logLock;
  std::vector<std::string> logLines;
  std::optional<RelayServer> relay;
  std::uint16_t port = 0;
};

TEST_F(RelayServerTest, AnswersHealthAndRefusesOtherRoutesAndMethods) {
  struct Case {
    const char* method;
    const char* path;
    int status;
  };
  for (const Case& c : {Case{"GET", "/health", 200}, Case{"POST", "/health", 405},
                        Case{"POST", "/node", 405}, Case{"GET", "/other", 404}}) {
    SCOPED_TRACE(c.path);
    auto answer = varnel::http::HTTPClient::send("127.0.0.1", port, c.method, c.path, {}, "", 10);
    ASSERT_TRUE(answer.isOk());
    EXPECT_EQ(answer.value().status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(answer.value().body, "{\"ok\":true}\n");
      EXPECT_EQ(answer.value().headers["content-type"], "application/json");
    }
  }
}

TEST_F(RelayServerTest, RefusesBadCertificatesBeforeTheUpgrade) {
  const std::string pass = service.issue({.typ = "share", .sub = "guest", .owner = "acct",
                                          .node = "n1", .key = keyText(clientKey),
                                          .exp = currentUnixSeconds() + 60});
  struct Case {
    std::string path;
    std::map<std::string, std::string> headers;
    std::string reason;
  };
  const Case cases[] = {
      {"/node", {}, "인증서가 올바르지 않아요: 모양이 달라요"},
      // "bearer " in lower case is not stripped.
      {"/node", {{"Authorization", "bearer " + nodeCert(nodeKey)}},
       "인증서가 올바르지 않아요: 서명이 맞지 않아요"},
      {"/node", {{"Authorization", nodeCert(nodeKey, "acct", "n1", currentUnixSeconds() - 1)}},
       "인증서 기한이 지났어요"},
      {"/client?cert=" + pass, {}, "인증서가 올바르지 않아요: 브라우저 인증서가 아니에요"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    auto connected = WebSocket::connect("127.0.0.1", port, c.path, c.headers, 10);
    ASSERT_TRUE(connected.isError());
    EXPECT_EQ(connected.error().status, 401);
    EXPECT_EQ(connected.error().reason, c.reason);
  }
  // A node's upgrade from a page of another site is refused; one from the relay's own
  // host or without an Origin passes.
  auto foreign = WebSocket::connect("127.0.0.1", port, "/node",
                                    {{"Authorization", "Bearer " + nodeCert(nodeKey)},
                                     {"Origin", "https://elsewhere.example"}},
                                    10);
  ASSERT_TRUE(foreign.isError());
  EXPECT_EQ(foreign.error().status, 403);
  EXPECT_TRUE(WebSocket::connect("127.0.0.1", port, "/node",
                                 {{"Authorization", "Bearer " + nodeCert(nodeKey)},
                                  {"Origin", "http://127.0.0.1:" + std::to_string(port)}},
                                 10)
                  .isOk());
  // An Authorization value without "Bearer " is the certificate itself.
  EXPECT_TRUE(connectNode(nodeCert(nodeKey), nodeKey) != nullptr);
}

TEST_F(RelayServerTest, AMessageOverOneMebibyteEndsTheConnection) {
  auto browser = connectBrowser(browserCert());
  ASSERT_TRUE(browser);
  ASSERT_TRUE(receiveWithin(*browser).has_value());
  browser->sendBinary(std::string(kMaxRelayMessage + 1, '\x02'));
  EXPECT_FALSE(nextFrame(*browser).has_value());
  EXPECT_EQ(browser->peerClose(), std::make_pair(std::uint16_t{1009}, std::string("message too big")));
  EXPECT_TRUE(test_support::eventually([&] { return relay->stats().clients == 0; }));
}

// A relay peer spoken to frame by frame on a plain socket, so a test can send part of a frame.
class RawPeer {
 public:
  using Codec = varnel::http::WebSocketCodec;

  // Upgrades `target`; false (with a failed assertion) when no 101 came.
  bool upgrade(std::uint16_t port, const std::string& target, const std::string& headers = "") {
    socket_ = varnel::http::Socket::connect("127.0.0.1", port).releaseValue();
    EXPECT_TRUE(socket_->write("GET " + target + " HTTP/1.1\r\nHost: relay\r\nUpgrade: websocket\r\n"
                               "Connection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                               "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n" + headers + "\r\n")
                    .isOk());
    while (in_.find("\r\n\r\n") == std::string::npos && readMore()) {
    }
    EXPECT_TRUE(in_.starts_with("HTTP/1.1 101")) << in_;
    if (!in_.starts_with("HTTP/1.1 101")) return false;
    in_.erase(0, in_.find("\r\n\r\n") + 4);
    return true;
  }

  // The next whole frame within the patience, or nothing.
  std::optional<Codec::Frame> next() {
    for (;;) {
      auto decoded = Codec::decode(in_, 0);
      if (decoded.isError()) return std::nullopt;
      if (decoded.value()) {
        in_.erase(0, decoded.value()->size);
        return std::move(decoded.value()->frame);
      }
      if (!readMore()) return std::nullopt;
    }
  }
  // The next text message's payload, skipping pings, or nothing.
  std::optional<std::string> nextText() {
    while (auto frame = next()) {
      if (frame->opcode == Codec::Opcode::Text) return std::move(frame->payload);
    }
    return std::nullopt;
  }

  void sendText(std::string_view text) {
    ASSERT_TRUE(socket_->write(Codec::encode(Codec::Opcode::Text, text, true, kMask)).isOk());
  }
  bool write(std::string_view bytes) { return socket_->write(bytes, 10).isOk(); }

  static constexpr Codec::Mask kMask{1, 2, 3, 4};

 private:
  bool readMore() {
    if (!socket_->waitReadable(test_support::kPatienceSeconds)) return false;
    auto piece = socket_->read(65536);
    if (piece.isError() || !piece.value()) return false;
    in_ += *piece.value();
    return true;
  }

  std::shared_ptr<varnel::http::Socket> socket_;
  std::string in_;
};

// The bound holds before a message is buffered, for the connection's whole life: a frame
// that announces more than 1 MiB is refused once its first mebibyte came, from a client that
// showed no certificate yet, a browser that did and a node that proved its key, without
// waiting for the rest.
TEST_F(RelayServerTest, AFrameOverOneMebibyteIsRefusedBeforeItsRestComes) {
  using Codec = RawPeer::Codec;
  struct Case {
    const char* name;
    std::string target;
    std::string headers;
    // What the peer does first, ending once the relay took it in (its answer came).
    std::function<void(RawPeer&)> before;
  };
  const Case cases[] = {
      {"no certificate yet", "/client", "", [](RawPeer&) {}},
      {"a browser certificate", "/client?cert=" + browserCert(), "",
       [](RawPeer& peer) {
         auto list = peer.nextText();
         ASSERT_TRUE(list.has_value());
         EXPECT_TRUE(list->starts_with(R"({"type":"nodes")")) << *list;
       }},
      {"a proven node", "/node", "Authorization: Bearer " + nodeCert(nodeKey) + "\r\n",
       [this](RawPeer& peer) {
         auto challenge = peer.nextText();
         ASSERT_TRUE(challenge.has_value());
         auto record = WireJSON::parse(*challenge).value();
         auto proof = nodeProof(nodeKey, *decodeBase64Url(member(record, "e")),
                                *decodeBase64Url(member(record, "nonce")));
         peer.sendText(R"({"type":"proof","mac":")" + encodeBase64Url(proof.value()) + R"("})");
         EXPECT_EQ(peer.nextText(), R"({"type":"ready"})");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawPeer peer;
    ASSERT_TRUE(peer.upgrade(port, c.target, c.headers));
    c.before(peer);
    if (::testing::Test::HasFatalFailure()) return;
    // 4 MiB announced, a little over 1 MiB of it sent; the rest never comes.
    const std::string frame =
        Codec::encode(Codec::Opcode::Binary, std::string(4 * kMaxRelayMessage, '\x02'), true, RawPeer::kMask);
    ASSERT_TRUE(peer.write(std::string_view(frame).substr(0, kMaxRelayMessage + 65536)));
    // Pings keep coming to a connection left open: the wait has a deadline of its own.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::optional<std::pair<std::uint16_t, std::string>> closed;
    while (std::chrono::steady_clock::now() < deadline) {
      auto next = peer.next();
      if (!next) break;
      const std::optional<std::uint16_t> code = varnel::http::WebSocketClose::codeOf(next->payload);
      if (next->opcode != Codec::Opcode::Close || !code) continue;
      closed.emplace(*code, next->payload.substr(2));
      break;
    }
    EXPECT_EQ(closed, std::make_pair(std::uint16_t{1009}, std::string("message too big")));
  }
}

TEST_F(RelayServerTest, ABrowserReachesANodeThroughTheRelayEndToEnd) {
  const std::string cert = nodeCert(nodeKey);
  auto node = connectNode(cert, nodeKey);
  ASSERT_TRUE(node);
  auto browser = connectBrowser(browserCert());
  ASSERT_TRUE(browser);
  auto list = receiveWithin(*browser);
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(list->data, R"({"type":"nodes","nodes":[{"cert":")" + cert + R"("}]})");

  // The client takes the node's key from the listed certificate.
  const Cert listed = verifyNode(cert, service.publicKey()).value();
  const auto ephemeral = X25519PrivateKey::generate();
  browser->sendBinary(makeFrame(FrameKind::Open, 7,
                                makeOpenPayload("n1", newHello(browserCert(), ephemeral))));

  auto opened = nextFrame(*node);
  ASSERT_TRUE(opened.has_value());
  auto open = decodeFrame(*opened).value();
  EXPECT_EQ(open.kind, FrameKind::Open);
  const std::uint32_t nodeCh = open.channel;
  const NodeIdentity identity{.cert = listed, .key = nodeKey};
  auto accepted = accept(open.payload, service.publicKey(), currentUnixSeconds(), identity);
  ASSERT_TRUE(accepted.isOk()) << accepted.error().text();
  node->sendBinary(makeFrame(FrameKind::Data, nodeCh, accepted.value().reply));

  auto replied = nextFrame(*browser);
  ASSERT_TRUE(replied.has_value());
  auto reply = decodeFrame(*replied).value();
  EXPECT_EQ(reply.channel, 7u);
  auto session = finish(reply.payload, clientKey, ephemeral, listed.publicKey);
  ASSERT_TRUE(session.isOk()) << session.error().text();
  Session& nodeSession = accepted.value().session;

  // Records both ways; the relay rewrote only the ids.
  const std::string request = "\x01{\"kind\":\"http\",\"path\":\"/api/info\"}";
  browser->sendBinary(makeFrame(FrameKind::Data, 7, session.value().seal(request).value()));
  const std::string dataFrame = nextFrame(*node).value_or("");
  auto data = decodeFrame(dataFrame).value();
  EXPECT_EQ(data.channel, nodeCh);
  EXPECT_EQ(nodeSession.open(data.payload).value(), request);
  node->sendBinary(makeFrame(FrameKind::Data, nodeCh, nodeSession.seal("\x01{}").value()));
  const std::string backFrame = nextFrame(*browser).value_or("");
  auto back = decodeFrame(backFrame).value();
  EXPECT_EQ(session.value().open(back.payload).value(), "\x01{}");
  EXPECT_EQ(relay->stats().routes, 1u);

  // A close from the browser reaches the node under its id, with its reason.
  browser->sendBinary(makeFrame(FrameKind::Close, 7));
  const std::string closedFrame = nextFrame(*node).value_or("");
  auto closed = decodeFrame(closedFrame).value();
  EXPECT_EQ(closed.kind, FrameKind::Close);
  EXPECT_EQ(closed.channel, nodeCh);
  EXPECT_EQ(closed.payload, "");
  EXPECT_TRUE(test_support::eventually([&] { return relay->stats().routes == 0; }));
  EXPECT_TRUE(logged("노드가 붙었어요: 작업 PC (n1)"));
}

TEST_F(RelayServerTest, RefusedChannelsGetAReasonAndTheConnectionStays) {
  auto browser = connectBrowser(browserCert());
  ASSERT_TRUE(browser);
  const auto hello = newHello(browserCert(), X25519PrivateKey::generate());
  browser->sendBinary(makeFrame(FrameKind::Open, 1, makeOpenPayload("nobody", hello)));
  EXPECT_EQ(nextFrame(*browser), makeFrame(FrameKind::Close, 1, "offline"));

  auto node = connectNode(nodeCert(nodeKey), nodeKey);
  ASSERT_TRUE(node);
  for (std::uint32_t id = 1; id <= 256; ++id) {
    browser->sendBinary(makeFrame(FrameKind::Open, id, makeOpenPayload("n1", hello)));
  }
  browser->sendBinary(makeFrame(FrameKind::Open, 257, makeOpenPayload("n1", hello)));
  EXPECT_EQ(nextFrame(*browser), makeFrame(FrameKind::Close, 257, "busy"));
  EXPECT_EQ(relay->stats().routes, 256u);
  // The node got 256 OPENs with ids 1 to 256.
  for (std::uint32_t id = 1; id <= 256; ++id) {
    auto frame = nextFrame(*node);
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(decodeFrame(*frame).value().channel, id);
  }

  // The node goes away: every channel ends "offline" at the browser.
  node->close();
  std::set<std::uint32_t> offline;
  while (offline.size() < 256) {
    auto frame = nextFrame(*browser);
    ASSERT_TRUE(frame.has_value());
    auto decoded = decodeFrame(*frame).value();
    EXPECT_EQ(decoded.payload, "offline");
    offline.insert(decoded.channel);
  }
  EXPECT_TRUE(test_support::eventually([&] { return relay->stats().nodes == 0; }));
  EXPECT_EQ(relay->stats().routes, 0u);
  EXPECT_TRUE(logged("노드가 끊겼어요: 작업 PC (n1)"));

  // An OPEN reusing an open id ends the whole client connection.
  auto second = connectBrowser(browserCert());
  auto node2 = connectNode(nodeCert(nodeKey), nodeKey);
  second->sendBinary(makeFrame(FrameKind::Open, 5, makeOpenPayload("n1", hello)));
  ASSERT_TRUE(nextFrame(*node2).has_value());
  second->sendBinary(makeFrame(FrameKind::Open, 5, makeOpenPayload("n1", hello)));
  EXPECT_FALSE(nextFrame(*second).has_value());
}

TEST_F(RelayServerTest, AForgedProofIsRefusedAndANewerConnectionReplacesTheOlder) {
  auto forged = connectNode(nodeCert(nodeKey), X25519PrivateKey::generate(), false);
  EXPECT_TRUE(test_support::eventually([&] { return logged("노드 소유 증명 실패 (n1): 증명이 맞지 않아요"); }));
  EXPECT_EQ(forged->peerClose(), std::make_pair(std::uint16_t{1008}, std::string("proof")));
  EXPECT_EQ(relay->stats().nodes, 0u);

  auto first = connectNode(nodeCert(nodeKey), nodeKey);
  auto browser = connectBrowser(browserCert());
  browser->sendBinary(makeFrame(FrameKind::Open, 3,
                                makeOpenPayload("n1", newHello(browserCert(), X25519PrivateKey::generate()))));
  ASSERT_TRUE(nextFrame(*first).has_value());
  auto second = connectNode(nodeCert(nodeKey), nodeKey);
  EXPECT_FALSE(nextFrame(*first).has_value());
  EXPECT_EQ(first->peerClose(), std::make_pair(std::uint16_t{4000}, std::string("replaced")));
  EXPECT_EQ(nextFrame(*browser), makeFrame(FrameKind::Close, 3, "offline"));
  EXPECT_EQ(relay->stats().nodes, 1u);
  EXPECT_FALSE(logged("노드가 끊겼어요"));
}

TEST_F(RelayServerTest, ClosingAllTellsEveryPeerTheRelayIsGoingAway) {
  auto node = connectNode(nodeCert(nodeKey), nodeKey);
  auto browser = connectBrowser(browserCert());
  ASSERT_TRUE(node && browser);
  ASSERT_TRUE(receiveWithin(*browser).has_value());  // the node list
  // Each socket answers the relay's close as its receive reads it; the relay waits for that.
  auto nodeEnd = std::async(std::launch::async, [&] { return receiveWithin(*node); });
  auto browserEnd = std::async(std::launch::async, [&] { return receiveWithin(*browser); });
  const auto started = std::chrono::steady_clock::now();
  relay->closeAll(30);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20))
      << "the wait did not end on the peers' closes";
  EXPECT_FALSE(nodeEnd.get().has_value());
  EXPECT_FALSE(browserEnd.get().has_value());
  const auto goingAway = std::make_pair(std::uint16_t{1001}, std::string("going away"));
  EXPECT_EQ(node->peerClose(), goingAway);
  EXPECT_EQ(browser->peerClose(), goingAway);
  EXPECT_EQ(relay->stats().nodes, 0u);
  EXPECT_EQ(relay->stats().clients, 0u);
  // Nothing new is taken meanwhile.
  EXPECT_TRUE(WebSocket::connect("127.0.0.1", port, "/client?cert=" + browserCert(), {}, 10).isError());
}

TEST_F(RelayServerTest, AClientMayNameItselfInItsFirstMessageWithAPass) {
  // A guest holding a pass for the owner's node reaches it; the node list shows it.
  auto node = connectNode(nodeCert(nodeKey, "host", "shared"), nodeKey);
  ASSERT_TRUE(node);
  const std::string pass = service.issue({.typ = "share", .sub = "guest", .owner = "host",
                                          .node = "shared", .key = keyText(clientKey),
                                          .exp = currentUnixSeconds() + 600});
  auto guest = WebSocket::connect("127.0.0.1", port, "/client", {}, 10).value();
  guest->sendText(R"({"type":"cert","cert":")" + pass + R"("})");
  auto list = receiveWithin(*guest);
  ASSERT_TRUE(list.has_value());
  EXPECT_NE(list->data.find("\"nodes\":[{\"cert\""), std::string::npos);
  guest->sendBinary(makeFrame(FrameKind::Open, 9,
                              makeOpenPayload("shared", newHello(pass, X25519PrivateKey::generate()))));
  auto opened = nextFrame(*node);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(decodeFrame(*opened).value().kind, FrameKind::Open);

  // Anything else first is refused.
  auto stranger = WebSocket::connect("127.0.0.1", port, "/client", {}, 10).value();
  stranger->sendText(R"({"type":"proof"})");
  EXPECT_FALSE(receiveWithin(*stranger).has_value());
  // Silence too, after the time allowed.
  auto silent = WebSocket::connect("127.0.0.1", port, "/client", {}, 10).value();
  EXPECT_FALSE(receiveWithin(*silent, 20).has_value());
}

}  // namespace VARNEL_UNITY_ID

namespace VARNEL_UNITY_ID {

TEST_F(RelayServerTest, ABrowserThatStopsReadingCannotGrowTheRelaysMemory) {
  auto node = connectNode(nodeCert(nodeKey), nodeKey);
  auto browser = connectBrowser(browserCert());
  ASSERT_TRUE(node && browser);
  ASSERT_TRUE(receiveWithin(*browser).has_value());  // the node list
  browser->sendBinary(makeFrame(FrameKind::Open, 1,
                                makeOpenPayload("n1", newHello(browserCert(), X25519PrivateKey::generate()))));
  const std::string opened = nextFrame(*node).value_or("");
  const std::uint32_t nodeCh = decodeFrame(opened).value().channel;

  // The node sends 24 MiB while the browser reads nothing (its own writer waits as long as
  // the relay holds it back).
  node->setSendDeadline(300);
  constexpr int kFrames = 24;
  const std::string piece(kMaxRelayMessage - kFrameHeaderSize, 'd');
  // A thread of its own: the node's writer blocks while the relay holds it back.
  std::thread flood([&] {
    for (int i = 0; i < kFrames; ++i) {
      std::string frame = makeFrame(FrameKind::Data, nodeCh, piece);
      frame[kFrameHeaderSize] = static_cast<char>(i);
      node->sendBinary(frame);
    }
  });
  // The relay takes up to its high mark for the browser (what the kernel's buffers do not
  // hold already) and then stops reading the node: what it holds settles, bounded.
  std::size_t peak = 0;
  std::size_t last = 0;
  int steady = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (steady < 10 && std::chrono::steady_clock::now() < deadline) {
    const std::size_t queued = relay->stats().queuedBytes;
    peak = std::max(peak, queued);
    steady = queued > 0 && queued == last ? steady + 1 : 0;
    last = queued;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(steady, 10) << "what the relay holds did not settle";
  EXPECT_LE(peak, RelayServer::kOutboxHigh + RelayServer::kHeldLimit);
  RecordProperty("peakQueuedBytes", std::to_string(peak));
  EXPECT_FALSE(node->isClosed());

  // Once the browser reads, every frame arrives, in order.
  bool whole = true;
  for (int i = 0; i < kFrames && whole; ++i) {
    auto frame = nextFrame(*browser);
    whole = frame.has_value() && frame->size() == kMaxRelayMessage;
    EXPECT_TRUE(whole) << "frame " << i;
    if (whole) {
      EXPECT_EQ(static_cast<int>((*frame)[kFrameHeaderSize]), i);
    }
  }
  if (!whole) node->close();  // so the writer's thread ends too
  flood.join();
  EXPECT_TRUE(test_support::eventually([&] { return relay->stats().queuedBytes == 0; }));
}

}  // namespace VARNEL_UNITY_ID

namespace VARNEL_UNITY_ID {

// The relay on a manual clock: certificate times count from the clock's wall time, and
// expiry timers fire when the clock passes them.
class RelayExpiryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    relay.emplace(RelayServer::Options{.serviceKey = service.publicKey(),
                                       .clock = &clock,
                                       .log = [this](std::string_view line) {
                                         std::lock_guard guard(logLock);
                                         logLines.emplace_back(line);
                                       }});
    auto started = relay->start();
    ASSERT_TRUE(started.isOk());
    port = started.value();
  }
  UnixSeconds wall() const {
    return std::chrono::duration_cast<std::chrono::seconds>(clock.wallNow().time_since_epoch())
        .count();
  }
  void advance(int seconds) {
    clock.advance(std::chrono::seconds(seconds));
    relay->checkDeadlines();
  }
  bool logged(std::string_view text) {
    std::lock_guard guard(logLock);
    for (const auto& line : logLines) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }
  std::string nodeCert(const X25519PrivateKey& key, std::int64_t exp) {
    return service.issue({.typ = "node", .sub = "acct", .node = "n1", .key = keyText(key), .exp = exp});
  }
  std::shared_ptr<WebSocket> connectNode(const std::string& cert) {
    auto socket = WebSocket::connect("127.0.0.1", port, "/node", {{"Authorization", "Bearer " + cert}}, 10).value();
    auto record = WireJSON::parse(receiveWithin(*socket)->data).value();
    auto proof = nodeProof(nodeKey, *decodeBase64Url(member(record, "e")),
                           *decodeBase64Url(member(record, "nonce")));
    socket->sendText(R"({"type":"proof","mac":")" + encodeBase64Url(proof.value()) + R"("})");
    EXPECT_EQ(receiveWithin(*socket)->data, R"({"type":"ready"})");
    return socket;
  }

  varnel::base::ManualClock clock;
  varnel::net::relay_testing::TestService service;
  X25519PrivateKey nodeKey = X25519PrivateKey::generate();
  X25519PrivateKey clientKey = X25519PrivateKey::generate();
  std::mutex logLock;
  std::vector<std::string> logLines;
  std::optional<RelayServer> relay;
  std::uint16_t port = 0;
};

TEST_F(RelayExpiryTest, ANodeIsCutAtItsExpiryUnlessARenewalMovedIt) {
  const std::string first = nodeCert(nodeKey, wall() + 100);
  auto node = connectNode(first);
  auto browser = WebSocket::connect(
      "127.0.0.1", port,
      "/client?cert=" + service.issue({.typ = "browser", .sub = "acct", .key = keyText(clientKey),
                                       .exp = wall() + 100000}),
      {}, 10).value();
  auto list = receiveWithin(*browser);
  ASSERT_TRUE(list.has_value());
  EXPECT_NE(list->data.find(first), std::string::npos);

  // A renewal for another key is refused; the connection stays as it was.
  node->sendText(R"({"type":"cert","cert":")" + nodeCert(X25519PrivateKey::generate(), wall() + 500) + R"("})");
  EXPECT_TRUE(test_support::eventually([&] { return logged("노드가 보낸 새 인증서를 받지 않았어요 (n1): "); }));
  // A renewal of the same key moves the expiry later, and clients see the new text.
  const std::string renewed = nodeCert(nodeKey, wall() + 200);
  node->sendText(R"({"type":"cert","cert":")" + renewed + R"("})");
  auto newList = receiveWithin(*browser);
  ASSERT_TRUE(newList.has_value());
  EXPECT_NE(newList->data.find(renewed), std::string::npos);

  advance(150);  // past the first expiry
  EXPECT_EQ(relay->stats().nodes, 1u);
  EXPECT_FALSE(node->isClosed());
  advance(60);  // past the renewed one
  EXPECT_FALSE(receiveWithin(*node).has_value());
  EXPECT_EQ(node->peerClose(), std::make_pair(std::uint16_t{4001}, std::string("expired")));
  EXPECT_TRUE(test_support::eventually([&] { return relay->stats().nodes == 0; }));
  auto emptyList = receiveWithin(*browser);
  ASSERT_TRUE(emptyList.has_value());
  EXPECT_EQ(emptyList->data, R"({"type":"nodes","nodes":[]})");
}

// On the manual clock no proof timer ends the connections that have not shown who they are.
using RelayAdmissionTest = RelayExpiryTest;

// A connection is on the server's probation until it shows who it is, like any upgrade the
// server takes: what the connections not proven yet hold of half-sent messages counts toward
// the server's shared bound, and the one that would pass it is closed with 1013. A proven node
// and a browser with its certificate are admitted: their mebibyte messages pass whatever the
// others hold.
TEST_F(RelayAdmissionTest, OnlyConnectionsNotProvenYetShareTheServersProbationBound) {
  using Codec = RawPeer::Codec;
  auto node = connectNode(nodeCert(nodeKey, wall() + 100000));
  const std::string browserCert =
      service.issue({.typ = "browser", .sub = "acct", .key = keyText(clientKey), .exp = wall() + 100000});
  auto browser = WebSocket::connect("127.0.0.1", port, "/client?cert=" + browserCert, {}, 10).value();
  ASSERT_TRUE(receiveWithin(*browser).has_value());  // the node list
  browser->sendBinary(makeFrame(FrameKind::Open, 1, makeOpenPayload("n1", newHello(browserCert, clientKey))));
  const std::uint32_t nodeCh = decodeFrame(nextFrame(*node).value_or("")).value().channel;

  // Each holds the first fragment of a message and a ping behind it: its pong says the
  // fragment is counted. As many as the shared bound takes, then one more.
  const std::size_t kShared = varnel::http::HTTPServer::Limits{}.probationHeld;
  constexpr std::size_t kPart = kMaxRelayMessage - 4096;
  const std::string held = Codec::encode(Codec::Opcode::Binary, std::string(kPart, 'h'), false, RawPeer::kMask) +
                           Codec::encode(Codec::Opcode::Ping, "held", true, RawPeer::kMask);
  // The next pong or close, past a node's challenge.
  auto control = [](RawPeer& peer) {
    auto frame = peer.next();
    while (frame && frame->opcode != Codec::Opcode::Pong && frame->opcode != Codec::Opcode::Close) frame = peer.next();
    return frame;
  };
  std::vector<std::unique_ptr<RawPeer>> holders;
  for (std::size_t i = 0; i < kShared / kPart; ++i) {
    SCOPED_TRACE(i);
    auto& peer = *holders.emplace_back(std::make_unique<RawPeer>());
    // Clients that showed no certificate yet and nodes that did not prove their key, in turn.
    ASSERT_TRUE(i % 2 == 0 ? peer.upgrade(port, "/client")
                           : peer.upgrade(port, "/node",
                                          "Authorization: Bearer " + nodeCert(nodeKey, wall() + 100000) + "\r\n"));
    ASSERT_TRUE(peer.write(held));
    auto pong = control(peer);
    ASSERT_TRUE(pong.has_value());
    ASSERT_EQ(pong->opcode, Codec::Opcode::Pong);
  }
  RawPeer over;
  ASSERT_TRUE(over.upgrade(port, "/client"));
  (void)over.write(held);  // cut short once the bound is passed
  // The close may be lost to the reset of a socket closed with bytes unread; a pong is not.
  if (auto answer = control(over)) {
    ASSERT_EQ(answer->opcode, Codec::Opcode::Close);
    EXPECT_EQ(answer->payload, varnel::http::WebSocketClose::payload(1013, "busy"));
  }

  const std::string piece(kMaxRelayMessage - kFrameHeaderSize, 'd');
  node->sendBinary(makeFrame(FrameKind::Data, nodeCh, piece));
  auto data = nextFrame(*browser);
  ASSERT_TRUE(data.has_value());
  EXPECT_EQ(data->size(), kMaxRelayMessage);
  browser->sendBinary(makeFrame(FrameKind::Data, 1, piece));
  data = nextFrame(*node);
  ASSERT_TRUE(data.has_value());
  EXPECT_EQ(data->size(), kMaxRelayMessage);
}

TEST_F(RelayExpiryTest, AClientHoldsAtMost64PassesAndAnExpiredPassOpensNothing) {
  auto guest = WebSocket::connect(
      "127.0.0.1", port,
      "/client?cert=" + service.issue({.typ = "browser", .sub = "guest", .key = keyText(clientKey),
                                       .exp = wall() + 100000}),
      {}, 10).value();
  ASSERT_TRUE(receiveWithin(*guest).has_value());
  const auto pass = [&](int n, std::int64_t exp) {
    return service.issue({.typ = "share", .sub = "guest", .owner = "host",
                          .node = "p" + std::to_string(n), .key = keyText(clientKey), .exp = exp});
  };
  for (int n = 0; n < 64; ++n) {
    guest->sendText(R"({"type":"cert","cert":")" + pass(n, wall() + 10) + R"("})");
  }
  guest->sendText(R"({"type":"cert","cert":")" + pass(64, wall() + 10) + R"("})");
  EXPECT_TRUE(test_support::eventually(
      [&] { return logged("브라우저가 보낸 새 인증서를 받지 않았어요: 통행증이 이미 64개예요 (p64)"); }));

  // The owner's node p0 comes online: the guest's list shows it while the pass lasts.
  const std::string p0 = service.issue({.typ = "node", .sub = "host", .node = "p0", .key = keyText(nodeKey)});
  auto node = connectNode(p0);
  EXPECT_TRUE(test_support::eventually([&] {
    auto message = receiveWithin(*guest, 1);
    return message && message->data.find(p0) != std::string::npos;
  }));
  advance(20);  // the passes expire
  auto dropped = receiveWithin(*guest);
  ASSERT_TRUE(dropped.has_value());
  EXPECT_EQ(dropped->data, R"({"type":"nodes","nodes":[]})");
  guest->sendBinary(makeFrame(FrameKind::Open, 1,
                              makeOpenPayload("p0", newHello(pass(0, wall() - 1), X25519PrivateKey::generate()))));
  EXPECT_EQ(nextFrame(*guest), makeFrame(FrameKind::Close, 1, "expired"));
}

}  // namespace VARNEL_UNITY_ID
