// The channel against an outside implementation: testdata/channel_peer.mjs speaks the
// handshake, the records and the node proof in JavaScript on the noble curves, ciphers and
// hashes (installed by scripts/install-test-node-modules.sh), written from the README's
// description alone. Each side takes each role once: the JavaScript client reaches our
// node, our client reaches a JavaScript node.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json/json_writer.h"
#include "base/json/wire_json.h"
#include "net/relay/channel_crypto.h"
#include "net/relay/node_proof.h"
#include "net/relay/testing/test_service.h"
#include "platform/process/process_spawner.h"
#include "platform/secure_random.h"

namespace VARNEL_UNITY_ID {

using namespace varnel::net;
using varnel::base::WireJSON;

// The time handed to accept in place of the clock, so a browser certificate with exp = kNow + 60
// has a minute left there on whatever day the test runs.
constexpr UnixSeconds kNow = 1800000000;

// Runs the install script and returns the last line it prints, which is passed on to the peer
// script as its modules argument. The result is empty when the script cannot be started, ends with
// a non-zero status or prints nothing, and SetUp treats that as a failure. The output is read to
// its end before pclose, so the script cannot block on a full pipe.
std::string nodeModules() {
  FILE* pipe = ::popen((std::string(VARNEL_SOURCE_DIR) +
                        "/scripts/install-test-node-modules.sh 2>&1").c_str(), "r");
  if (pipe == nullptr) return {};
  std::string output;
  char buffer[4096];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
  if (::pclose(pipe) != 0) return {};
  while (!output.empty() && output.back() == '\n') output.pop_back();
  const auto lastLine = output.rfind('\n');
  // Output "added\n/tmp/m" gives "/tmp/m"; a single line has no newline left after the trimming
  // and is returned whole.
  return lastLine == std::string::npos ? output : output.substr(lastLine + 1);
}

// The JavaScript peer as a child with both standard streams piped. Ends it (SIGTERM, then
// reaps it) when dropped, also when an assertion leaves the test early.
class JsPeer {
 public:
  // A constructor has no result to return, so each failure leaves child_ empty. started() must be
  // asked before call(), which would otherwise write to a descriptor that was never set.
  explicit JsPeer(const std::string& modules) {
    auto spawner = varnel::platform::ProcessSpawner::create();
    if (spawner.isError()) return;
    spawner_ = spawner.releaseValue();
    const std::string script = std::string(VARNEL_RELAY_TESTDATA) + "/channel_peer.mjs";
    // Standard error is inherited: the peer's own messages show up in the test's output and do not
    // mix with the answers read from the output pipe.
    auto child = spawner_->launch({.program = "node",
                                   .arguments = {script, modules},
                                   .input = varnel::platform::StreamMode::Pipe,
                                   .output = varnel::platform::StreamMode::Pipe,
                                   .error = varnel::platform::StreamMode::Inherit});
    if (child.isError()) return;
    child_.emplace(child.releaseValue());
    in_ = child_->takeInput();
    out_ = child_->takeOutput();
  }
  ~JsPeer() {
    // Our pipe ends close before the wait, so a peer still writing an answer cannot hang on a full
    // pipe while we wait for it.
    in_.reset();
    out_.reset();
    if (child_) {
      child_->signalGroup(SIGTERM);
      (void)child_->wait();
    }
  }
  bool started() const { return child_.has_value(); }

  // Sends one command and returns the peer's answer; nothing when it sends none within a
  // minute or the answer is not JSON.
  std::optional<WireJSON> call(const WireJSON& command) {
    // The newline is the only separator between commands, and answers are split the same way.
    std::string line = varnel::base::writeJson(command).value() + "\n";
    // write may take only part of a long line, such as one carrying many records; `at` marks where
    // the next call goes on.
    for (std::size_t at = 0; at < line.size();) {
      const ssize_t wrote = ::write(in_.get(), line.data() + at, line.size() - at);
      if (wrote <= 0) return std::nullopt;
      at += static_cast<std::size_t>(wrote);
    }
    // Set once, outside the loop, so an answer that trickles in does not extend the minute with
    // each chunk.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      // The buffer is searched before polling because an earlier read may have brought in a whole
      // line already; poll would then wait for bytes that never come.
      const auto newline = buffer_.find('\n');
      if (newline != std::string::npos) {
        auto parsed = WireJSON::parse(std::string_view(buffer_).substr(0, newline));
        // The line is removed even when it did not parse, so the next call does not meet it again.
        buffer_.erase(0, newline + 1);
        if (parsed.isError()) return std::nullopt;
        return parsed.releaseValue();
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{.fd = out_.get(), .events = POLLIN, .revents = 0};
      // The remaining time is tested first because a negative timeout makes poll wait without
      // limit. A poll result of 0 (timeout) or -1 (error) ends the call too.
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) {
        return std::nullopt;
      }
      char chunk[65536];
      const ssize_t got = ::read(out_.get(), chunk, sizeof chunk);
      // Zero means that the peer closed its output, for instance by exiting.
      if (got <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(got));
    }
  }

 private:
  std::unique_ptr<varnel::platform::ProcessSpawner> spawner_;  // outlives the child
  std::optional<varnel::platform::Child> child_;
  varnel::base::UniqueFd in_;
  varnel::base::UniqueFd out_;
  // Bytes read but not yet returned as an answer; they carry over from one call to the next.
  std::string buffer_;
};

// command("open", {{"records", r}}) gives {"op":"open","records":r}. A member named "op" would be
// set after the operation's name, so callers keep that key free.
WireJSON command(std::string op, std::vector<std::pair<std::string, WireJSON>> members) {
  WireJSON out = WireJSON::object();
  out.set("op", WireJSON::string(std::move(op)));
  for (auto& [key, value] : members) out.set(key, std::move(value));
  return out;
}
WireJSON text(std::string value) { return WireJSON::string(std::move(value)); }
WireJSON b64(std::string_view bytes) { return WireJSON::string(encodeBase64Url(bytes)); }
// Returns "" for a member that is absent and for one that is not a string, so a bad answer fails
// the caller's comparison instead of dereferencing null. It also lets call() read a missing
// "error" as success.
std::string member(const WireJSON& value, std::string_view key) {
  const WireJSON* found = value[key];
  return found != nullptr && found->stringValue() != nullptr ? *found->stringValue() : "";
}
std::string keyText(const X25519PrivateKey& key) { return encodeBase64Url(bytesOf(key.publicKey())); }

// Repeatable test data: with seed 1 the bytes begin 1, 32, 63. As 31 is odd, any 256 bytes in a
// row hold every byte value once, zero included.
std::string patterned(std::size_t size, int seed) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 31 + seed) & 0xff);
  return out;
}

// Gives each test its own peer process and the two message checks. The "seal" and "open" commands
// name no session, so the handshake commands have to run first on the same peer, whose state lasts
// between calls.
class ChannelInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string modules = nodeModules();
    // A failed ASSERT in SetUp makes GoogleTest skip the test body, which is why call() may use
    // `peer` without checking it.
    ASSERT_FALSE(modules.empty()) << "npm could not install the noble packages";
    peer.emplace(modules);
    ASSERT_TRUE(peer->started());
  }
  // Shadows the peer's own call with one that records failures. ASSERT cannot be used in a
  // function that returns a value, so a missing answer becomes an empty object and the test runs
  // on; members read from it come out as "" or null.
  WireJSON call(const WireJSON& request) {
    std::optional<WireJSON> answer = peer->call(request);
    EXPECT_TRUE(answer.has_value()) << "the JavaScript peer did not answer";
    if (!answer) return WireJSON::object();
    EXPECT_EQ(member(*answer, "error"), "");
    return std::move(*answer);
  }

  // Our side seals a message; the peer opens and assembles it.
  void sendToPeer(Session& ours, PlainKind kind, const std::string& message) {
    // sealEach hands over the records one at a time; the array keeps their order and they travel
    // to the peer in a single command.
    WireJSON records = WireJSON::array();
    ASSERT_TRUE(ours.sealEach(kind, message, 0, [&](std::string&& record) -> RelayResult<void> {
                      records.push(b64(record));
                      return {};
                    }).isOk());
    const WireJSON opened = call(command("open", {{"records", std::move(records)}}));
    // An answer without "kind" compares as nullopt and fails here, where calling integerValue on
    // the null member would crash.
    EXPECT_EQ(opened["kind"] ? opened["kind"]->integerValue() : std::nullopt,
              std::optional<std::int64_t>(static_cast<int>(kind)));
    const auto data = decodeBase64Url(member(opened, "data"));
    ASSERT_TRUE(data.has_value());
    // EXPECT_EQ would print both messages in full on a mismatch; this prints the size only.
    EXPECT_TRUE(*data == message) << "the peer assembled " << data->size() << " bytes";
  }

  // The peer seals a message; our side opens and assembles it.
  void receiveFromPeer(Session& ours, PlainKind kind, const std::string& message) {
    // The peer returns all records of the message in one answer, in the order in which they have
    // to be opened.
    const WireJSON sealed = call(command(
        "seal", {{"kind", WireJSON::integer(static_cast<int>(kind))}, {"data", b64(message)}}));
    const WireJSON* records = sealed["records"];
    ASSERT_TRUE(records != nullptr && records->arrayValue() != nullptr);
    // One record for each full kRecordDataSize and one for the rest: 2 * kRecordDataSize + 5 bytes
    // take three records, a short text takes one.
    EXPECT_EQ(records->arrayValue()->size(), message.size() / kRecordDataSize + 1);
    Assembler assembler;
    std::optional<AssembledMessage> whole;
    for (const WireJSON& record : *records->arrayValue()) {
      // add() yields the message only with its last record. One that is complete while records
      // remain means the end came too early.
      ASSERT_FALSE(whole.has_value());
      auto opened = ours.open(*decodeBase64Url(*record.stringValue()));
      ASSERT_TRUE(opened.isOk()) << opened.error().text();
      auto added = assembler.add(opened.value());
      ASSERT_TRUE(added.isOk());
      whole = std::move(added.value());
    }
    ASSERT_TRUE(whole.has_value());
    EXPECT_EQ(whole->kind, kind);
    EXPECT_TRUE(whole->data == message);
  }

  varnel::net::relay_testing::TestService service;
  std::optional<JsPeer> peer;
};

// The peer starts the handshake: its hello goes through accept, and accept's reply goes back with
// the node's public key, which a client has to know beforehand. Both ends must then hold the same
// transcript before messages flow in either direction.
TEST_F(ChannelInterop, AJavaScriptClientReachesOurNode) {
  const auto nodeKey = X25519PrivateKey::generate();
  const NodeIdentity identity{
      .cert = verifyNode(service.issue({.typ = "node", .sub = "acct", .node = "n1",
                                        .key = keyText(nodeKey)}),
                         service.publicKey())
                  .value(),
      .key = nodeKey};
  const auto clientKey = X25519PrivateKey::generate();
  const std::string cert = service.issue(
      {.typ = "browser", .sub = "acct", .key = keyText(clientKey), .exp = kNow + 60});

  const WireJSON hello =
      call(command("clientHello", {{"staticKey", b64(bytesOf(clientKey.bytes()))}, {"cert", text(cert)}}));
  auto accepted = accept(member(hello, "hello"), service.publicKey(), kNow, identity);
  ASSERT_TRUE(accepted.isOk()) << accepted.error().text();
  Session& node = accepted.value().session;
  const WireJSON finished = call(command(
      "clientFinish", {{"reply", text(accepted.value().reply)}, {"nodeStatic", b64(bytesOf(nodeKey.publicKey()))}}));
  EXPECT_EQ(decodeBase64Url(member(finished, "transcript")), node.transcript());

  receiveFromPeer(node, PlainKind::Text, R"({"kind":"http","method":"GET","path":"/api/info"})");
  // One byte past two full records, so the last piece carries a single byte. The empty text
  // further down checks that a message without data still arrives as a message.
  sendToPeer(node, PlainKind::Binary, patterned(2 * kRecordDataSize + 1, 1));
  receiveFromPeer(node, PlainKind::Binary, patterned(kRecordDataSize + 1, 2));
  sendToPeer(node, PlainKind::Text, "");

  // A record the peer sealed, altered on the way, ends our end of the channel.
  const WireJSON sealed = call(command("seal", {{"kind", WireJSON::integer(1)}, {"data", b64("x")}}));
  // "x" fits in one record, so element 0 is the whole message.
  std::string record = *decodeBase64Url(*(*sealed["records"]->arrayValue())[0].stringValue());
  // Flips a single bit of the first byte; that alone must make open() refuse the record.
  record[0] = static_cast<char>(record[0] ^ 0x40);
  auto refused = node.open(record);
  ASSERT_TRUE(refused.isError());
  EXPECT_TRUE(refused.error().is(RelayErrorKind::Undecryptable));
}

// The roles are swapped: newHello starts, the peer answers as the node, and finish completes our
// side. finish needs the same ephemeral key the hello was made with, and the node's public key the
// client expects.
TEST_F(ChannelInterop, OurClientReachesAJavaScriptNode) {
  const auto nodeKey = X25519PrivateKey::generate();
  const auto clientKey = X25519PrivateKey::generate();
  const std::string cert = service.issue(
      {.typ = "browser", .sub = "acct", .key = keyText(clientKey), .exp = kNow + 60});
  const auto ephemeral = X25519PrivateKey::generate();
  const WireJSON answered = call(command(
      "nodeAccept", {{"hello", text(newHello(cert, ephemeral))},
                     {"nodeKey", b64(bytesOf(nodeKey.bytes()))},
                     {"serviceKey", text(service.publicKeyText())},
                     {"account", text("acct")}}));
  auto session = finish(member(answered, "reply"), clientKey, ephemeral, nodeKey.publicKey());
  ASSERT_TRUE(session.isOk()) << session.error().text();
  EXPECT_EQ(decodeBase64Url(member(answered, "transcript")), session.value().transcript());

  sendToPeer(session.value(), PlainKind::Text, R"({"kind":"ws","path":"/ws"})");
  receiveFromPeer(session.value(), PlainKind::Binary, patterned(2 * kRecordDataSize + 5, 3));
  // Exactly one record's worth of data, the boundary between one record and two.
  sendToPeer(session.value(), PlainKind::Binary, patterned(kRecordDataSize, 4));

  // A JavaScript node answering with a key other than its certificate's is found out.
  const auto ephemeral2 = X25519PrivateKey::generate();
  // The peer gets a random node key here, while finish below still expects nodeKey. The new
  // ephemeral makes this a handshake of its own, apart from the session above.
  const WireJSON impostor = call(command(
      "nodeAccept", {{"hello", text(newHello(cert, ephemeral2))},
                     {"nodeKey", b64(bytesOf(X25519PrivateKey::generate().bytes()))},
                     {"serviceKey", text(service.publicKeyText())},
                     {"account", text("acct")}}));
  auto refused = finish(member(impostor, "reply"), clientKey, ephemeral2, nodeKey.publicKey());
  ASSERT_TRUE(refused.isError());
  EXPECT_EQ(refused.error().text(),
            "첫 인사가 올바르지 않아요: PC가 노드 인증서의 키를 갖고 있지 않아요");
}

// The peer makes the proof from the node's private key and the relay's public one; checkNodeProof
// uses the opposite halves, which lead to the same X25519 secret. nodeProof must also give the
// very same bytes for the same inputs, so the two implementations can stand in for each other on
// either side.
TEST_F(ChannelInterop, TheNodeProofMatchesBothWays) {
  const auto nodeKey = X25519PrivateKey::generate();
  const auto relayEphemeral = X25519PrivateKey::generate();
  const std::string nonce = varnel::platform::secureRandomBytes(32);
  const WireJSON proved = call(command("nodeProof", {{"nodeKey", b64(bytesOf(nodeKey.bytes()))},
                                                     {"e", b64(bytesOf(relayEphemeral.publicKey()))},
                                                     {"nonce", b64(nonce)}}));
  const auto mac = decodeBase64Url(member(proved, "mac"));
  ASSERT_TRUE(mac.has_value());
  EXPECT_TRUE(checkNodeProof(relayEphemeral, nodeKey.publicKey(), nonce, *mac));
  EXPECT_EQ(nodeProof(nodeKey, bytesOf(relayEphemeral.publicKey()), nonce).value(), *mac);
}

}  // namespace VARNEL_UNITY_ID
