/*
 * Checks the relay channel's handshake, sealed records and message chunking by playing both ends
 * in one process. A fixture issues certificates from a test service; a hello built by the client
 * goes through accept on the node, and the reply goes through finish, which yields two Sessions
 * whose keys and counters mirror each other. Records then pass by hand from one end's seal or
 * sealEach to the other's open or openInto and on into an Assembler, so a test can alter, drop,
 * repeat or reorder them on the way. The last tests leave the handshake out where they need
 * counters near their end or a message at the exact size limit.
 */
#include "net/relay/channel_crypto.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "net/relay/testing/test_service.h"

namespace VARNEL_UNITY_ID {

using namespace varnel::net;
using varnel::net::relay_testing::CertFields;
using varnel::net::relay_testing::TestService;

// Handed to accept as the current time, so whether a certificate has expired depends on its `exp`
// alone and never on the machine's clock.
constexpr UnixSeconds kNow = 1800000000;

// The text form in which public keys stand in certificates and in the hello's and reply's "e".
std::string keyText(const X25519PrivateKey& key) { return encodeBase64Url(bytesOf(key.publicKey())); }

class ChannelTest : public ::testing::Test {
 protected:
  // The node's certificate is issued for nodeKey and the identity holds that same key, which is
  // what lets a client check the ready proof against nodeKey's public half. The browser
  // certificate is tied to clientKey in the same way, so finish must be given clientKey.
  ChannelTest()
      : nodeKey(X25519PrivateKey::generate()),
        identity{.cert = verifyNode(service.issue({.typ = "node", .sub = "acct", .node = "n1",
                                                   .key = keyText(nodeKey)}),
                                    service.publicKey())
                             .value(),
                 .key = nodeKey},
        clientKey(X25519PrivateKey::generate()),
        browserCert(service.issue(
            {.typ = "browser", .sub = "acct", .key = keyText(clientKey), .exp = kNow + 3600})) {}

  struct Pair {
    Session node;
    Session client;
  };
  // Runs a whole handshake with a fresh client ephemeral, so two calls on one fixture give
  // channels with different keys. The checks are EXPECT, because gtest's ASSERT returns without a
  // value and can't be used in a function that returns one.
  Pair handshake() {
    const auto ephemeral = X25519PrivateKey::generate();
    auto accepted = accept(newHello(browserCert, ephemeral), service.publicKey(), kNow, identity);
    EXPECT_TRUE(accepted.isOk()) << accepted.error().text();
    auto session = finish(accepted.value().reply, clientKey, ephemeral, nodeKey.publicKey());
    EXPECT_TRUE(session.isOk()) << session.error().text();
    return {std::move(accepted.value().session), session.releaseValue()};
  }

  // Members are initialised in this order, whatever the constructor's list says: identity needs
  // service and nodeKey, and browserCert needs service and clientKey. Moving one above what it
  // uses would read an object not yet constructed.
  TestService service;
  X25519PrivateKey nodeKey;
  NodeIdentity identity;
  X25519PrivateKey clientKey;
  std::string browserCert;
};

TEST_F(ChannelTest, BothEndsAgreeAndEachDirectionCountsFromItsOwnStart) {
  auto [node, client] = handshake();
  EXPECT_EQ(node.transcript(), client.transcript());
  EXPECT_EQ(node.sendCount(), 1u);  // counter 0 of this direction went to the ready proof
  EXPECT_EQ(node.recvCount(), 0u);
  EXPECT_EQ(client.sendCount(), 0u);
  EXPECT_EQ(client.recvCount(), 1u);

  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    // The first byte is the kind byte. A hex escape takes in all the hex digits that follow it, so
    // the data after \x01 must not start with 0-9 or a-f; here it starts with a brace.
    const std::string request = "\x01{\"kind\":\"http\"}";
    auto sealed = client.seal(request);
    ASSERT_TRUE(sealed.isOk());
    // AES-GCM adds a 16-byte tag and leaves the length otherwise alone. The nonce is not sent,
    // since both ends derive it from their counters.
    EXPECT_EQ(sealed.value().size(), request.size() + 16);
    EXPECT_EQ(node.open(sealed.value()).value(), request);
    // The length is given because the data holds a zero byte, which would end a plain C string
    // after its first byte.
    auto answer = node.seal(std::string("\x02\x00\xff", 3));
    ASSERT_TRUE(answer.isOk());
    EXPECT_EQ(client.open(answer.value()).value(), std::string("\x02\x00\xff", 3));
  }
  // The same plaintext never seals to the same bytes: the counter moved on.
  EXPECT_NE(client.seal("\x01x").value(), client.seal("\x01x").value());
}

TEST_F(ChannelTest, TheNodeRefusesBadHellosAndForeignCertificates) {
  const auto ephemeral = X25519PrivateKey::generate();
  const std::string e = keyText(ephemeral);
  // Issues a certificate for clientKey unless the case names another key. `fields` is a copy, so
  // filling in the key leaves the caller's value alone.
  const auto cert = [&](CertFields fields) {
    if (fields.key.empty()) fields.key = keyText(clientKey);
    return service.issue(fields);
  };
  const auto hello = [&](const std::string& certText) { return newHello(certText, ephemeral); };
  struct Case {
    std::string name;
    std::string hello;
    const char* error;
    RelayErrorKind kind;
  };
  // The times test the edge of expiry: a certificate with `exp` equal to kNow has already expired,
  // while kNow + 9 is still good. A missing cert counts as an invalid certificate, but one of the
  // wrong JSON type makes the hello itself bad.
  const Case cases[] = {
      {"not JSON", "{", "첫 인사가 올바르지 않아요", RelayErrorKind::BadHello},
      {"empty", "", "첫 인사가 올바르지 않아요", RelayErrorKind::BadHello},
      {"version 2", R"({"v":2,"cert":")" + browserCert + R"(","e":")" + e + R"("})",
       "첫 인사가 올바르지 않아요", RelayErrorKind::BadHello},
      {"short e",
       R"({"v":1,"cert":")" + browserCert + R"(","e":")" + encodeBase64Url(std::string(31, 'e')) +
           R"("})",
       "첫 인사가 올바르지 않아요", RelayErrorKind::BadHello},
      {"zero e",
       R"({"v":1,"cert":")" + browserCert + R"(","e":")" + encodeBase64Url(std::string(32, '\0')) +
           R"("})",
       "첫 인사가 올바르지 않아요", RelayErrorKind::BadHello},
      {"cert not a string", R"({"v":1,"cert":5,"e":")" + e + R"("})", "첫 인사가 올바르지 않아요",
       RelayErrorKind::BadHello},
      {"no cert", R"({"v":1,"e":")" + e + R"("})", "인증서가 올바르지 않아요: 모양이 달라요",
       RelayErrorKind::CertInvalid},
      {"forged cert",
       hello(TestService().issue({.typ = "browser", .sub = "acct", .key = keyText(clientKey),
                                  .exp = kNow + 9})),
       "인증서가 올바르지 않아요: 서명이 맞지 않아요", RelayErrorKind::CertInvalid},
      {"expired browser", hello(cert({.typ = "browser", .sub = "acct", .exp = kNow})),
       "인증서 기한이 지났어요", RelayErrorKind::CertExpired},
      {"other account", hello(cert({.typ = "browser", .sub = "other", .exp = kNow + 9})),
       "다른 계정의 브라우저예요", RelayErrorKind::OtherAccount},
      {"node cert", hello(cert({.typ = "node", .sub = "acct", .node = "n1"})),
       "인증서가 올바르지 않아요: 브라우저 인증서가 아니에요", RelayErrorKind::CertInvalid},
      {"pass from another owner",
       hello(cert({.typ = "share", .sub = "guest", .owner = "other", .node = "n1", .exp = kNow + 9})),
       "다른 계정의 브라우저예요", RelayErrorKind::OtherAccount},
      {"pass for another PC",
       hello(cert({.typ = "share", .sub = "guest", .owner = "acct", .node = "n2", .exp = kNow + 9})),
       "다른 PC의 통행증이에요", RelayErrorKind::OtherPC},
      {"expired pass",
       hello(cert({.typ = "share", .sub = "guest", .owner = "acct", .node = "n1", .exp = kNow})),
       "인증서 기한이 지났어요", RelayErrorKind::CertExpired},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto accepted = accept(c.hello, service.publicKey(), kNow, identity);
    ASSERT_TRUE(accepted.isError());
    EXPECT_EQ(accepted.error().text(), c.error);
    EXPECT_TRUE(accepted.error().is(c.kind));
  }

  // A guest's pass for this PC of this owner is accepted and names the guest.
  const std::string pass = cert({.typ = "share", .sub = "guest", .owner = "acct", .node = "n1",
                                 .name = "손님", .exp = kNow + 9});
  // The pass carries clientKey, filled in by `cert`, so the finish below can complete the
  // handshake with the fixture's own key.
  auto guest = accept(hello(pass), service.publicKey(), kNow, identity);
  ASSERT_TRUE(guest.isOk()) << guest.error().text();
  EXPECT_EQ(guest.value().peer.typ, "share");
  EXPECT_EQ(guest.value().peer.sub, "guest");
  EXPECT_TRUE(finish(guest.value().reply, clientKey, ephemeral, nodeKey.publicKey()).isOk());
}

// accept succeeds here, since the node side does not compare its key with its own certificate. The
// mismatch shows only at the client: dh1 is computed from the wrong private key, the two ends
// derive different keys, and the ready proof does not open.
TEST_F(ChannelTest, AClientRefusesANodeThatDoesNotHoldItsCertificatesKey) {
  // The certificate names nodeKey, but this PC answers with another key.
  NodeIdentity impostor{.cert = identity.cert, .key = X25519PrivateKey::generate()};
  const auto ephemeral = X25519PrivateKey::generate();
  auto accepted = accept(newHello(browserCert, ephemeral), service.publicKey(), kNow, impostor);
  ASSERT_TRUE(accepted.isOk());
  auto session = finish(accepted.value().reply, clientKey, ephemeral, nodeKey.publicKey());
  ASSERT_TRUE(session.isError());
  EXPECT_EQ(session.error().text(),
            "첫 인사가 올바르지 않아요: PC가 노드 인증서의 키를 갖고 있지 않아요");
  EXPECT_TRUE(session.error().is(RelayErrorKind::BadHello));

  // Three unreadable replies: broken JSON, an "e" that decodes to 3 bytes instead of 32, and a
  // good "e" with an "ok" that is not base64url. They must give the same error kind as a failed
  // proof.
  for (std::string reply : {std::string("{"), std::string(R"({"e":"AAAA","ok":"AAAA"})"),
                            std::string(R"({"e":")" + keyText(ephemeral) + R"(","ok":"@"})")}) {
    SCOPED_TRACE(reply);
    auto refused = finish(reply, clientKey, ephemeral, nodeKey.publicKey());
    ASSERT_TRUE(refused.isError());
    EXPECT_TRUE(refused.error().is(RelayErrorKind::BadHello));
  }
}

TEST_F(ChannelTest, ATamperedRecordEndsTheSession) {
  auto [node, client] = handshake();
  const std::string first = client.seal("\x01one").value();
  const std::string second = client.seal("\x01two").value();
  std::string tampered = first;
  // Flips a single bit; the GCM tag covers the whole record, so that is enough to make it fail.
  tampered[2] = static_cast<char>(tampered[2] ^ 0x01);
  auto refused = node.open(tampered);
  ASSERT_TRUE(refused.isError());
  EXPECT_EQ(refused.error().text(), "암호문이 풀리지 않아요");
  EXPECT_TRUE(refused.error().is(RelayErrorKind::Undecryptable));
  EXPECT_TRUE(node.isBroken());
  // Once broken, even the genuine records and the node's own sending are refused.
  EXPECT_TRUE(node.open(first).isError());
  // This record was sealed under counter 1 while the node still expects 0, so it could not open
  // even in an unbroken session.
  EXPECT_TRUE(node.open(second).isError());
  EXPECT_TRUE(node.seal("\x01reply").isError());
  // A failed open does not use up a counter. The next one expected is therefore still 0, the
  // counter `first` was sealed under, so it was the broken flag and not a wrong nonce that refused
  // the genuine record above.
  EXPECT_EQ(node.recvCount(), 0u);
}

TEST_F(ChannelTest, LostRepeatedAndReorderedRecordsFail) {
  struct Case {
    const char* name;
    std::vector<int> order;  // indexes of the client's records, as delivered
  };
  // The counter is not sent, so a record opens only in its own place. With {0, 0} the node expects
  // counter 1 but gets the record of 0 again; with {0, 2} it expects 1 and gets 2.
  const Case cases[] = {
      {"repeated", {0, 0}},
      {"reordered", {1, 0}},
      {"lost", {0, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [node, client] = handshake();
    std::vector<std::string> sealed;
    for (int i = 0; i < 3; ++i) sealed.push_back(client.seal("\x01r" + std::to_string(i)).value());
    // Only "reordered" fails at its first delivery: record 1 arrives while counter 0 is due.
    // Record 0 then fails as well, because the session is already broken.
    EXPECT_TRUE(node.open(sealed[c.order[0]]).isOk() == (c.order[0] == 0));
    EXPECT_TRUE(node.open(sealed[c.order[1]]).isError());
  }
}

TEST_F(ChannelTest, AReplayedHandshakeGivesTheReplayerNothing) {
  // Someone on the relay's path records a client's hello and first record, and plays them
  // to the node again later.
  const auto ephemeral = X25519PrivateKey::generate();
  const std::string hello = newHello(browserCert, ephemeral);
  auto original = accept(hello, service.publicKey(), kNow, identity);
  ASSERT_TRUE(original.isOk());
  Session client = finish(original.value().reply, clientKey, ephemeral, nodeKey.publicKey()).value();
  const std::string recorded = client.seal("\x01{\"kind\":\"http\",\"path\":\"/api/info\"}").value();
  ASSERT_TRUE(original.value().session.open(recorded).isOk());

  // The same hello is accepted twice: accept is a pure function and keeps no list of the hellos it
  // has seen. What protects the channel is the node's fresh ephemeral key, checked below.
  auto replayed = accept(hello, service.publicKey(), kNow, identity);
  ASSERT_TRUE(replayed.isOk());
  // The node answers with a fresh ephemeral key: new keys, new transcript.
  EXPECT_NE(replayed.value().reply, original.value().reply);
  EXPECT_NE(replayed.value().session.transcript(), original.value().session.transcript());
  // The new session also expects counter 0, the very counter the recorded record was sealed under,
  // so the nonce matches and only the different key makes the open fail.
  auto opened = replayed.value().session.open(recorded);
  ASSERT_TRUE(opened.isError());
  EXPECT_TRUE(opened.error().is(RelayErrorKind::Undecryptable));
}

TEST(Session, EndsBeforeItsCounterCouldWrap) {
  const std::string a(32, 'a');
  const std::string b(32, 'b');
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // The keys are swapped between the two ends, since one end's send key is the other's receive
  // key, and the receiver's next counter equals the sender's. The directions not used here start
  // at 0.
  Session sender = Session::fromKeys(a, b, kMax - 2, 0, "t");
  Session receiver = Session::fromKeys(b, a, 0, kMax - 2, "t");
  // These two records use counters kMax - 2 and kMax - 1. The count then stands at kMax, which is
  // never used for a record: the next seal fails instead of stepping past it to 0 and repeating a
  // nonce.
  for (int i = 0; i < 2; ++i) {
    auto sealed = sender.seal("\x02x");
    ASSERT_TRUE(sealed.isOk());
    ASSERT_TRUE(receiver.open(sealed.value()).isOk());
  }
  EXPECT_EQ(sender.sendCount(), kMax);
  auto exhausted = sender.seal("\x02x");
  ASSERT_TRUE(exhausted.isError());
  EXPECT_TRUE(exhausted.error().is(RelayErrorKind::CounterExhausted));
  EXPECT_TRUE(sender.sealEach(PlainKind::Text, "x", 0, [](std::string&&) -> RelayResult<void> {
                return {};
              }).isError());
  EXPECT_EQ(sender.sendCount(), kMax);
  // The receiver has reached kMax too. Twenty bytes are more than the 16-byte tag, so the input is
  // not refused merely for being too short.
  EXPECT_TRUE(receiver.open(std::string(20, 'x')).isError());
  // The nonce is four zero bytes and the big-endian counter.
  EXPECT_EQ(recordNonce(0x0102030405060708ull),
            std::string("\0\0\0\0\x01\x02\x03\x04\x05\x06\x07\x08", 12));
}

TEST_F(ChannelTest, LongMessagesTravelInPiecesAndComeBackWhole) {
  struct Case {
    std::size_t size;
    std::size_t records;
  };
  // A message of exactly kRecordDataSize stays one record, with no empty final piece after it. 2 *
  // kRecordDataSize + 1 is cut into two full continuations and a final piece of one byte.
  const Case cases[] = {
      {0, 1},
      {kRecordDataSize, 1},
      {kRecordDataSize + 1, 2},
      {2 * kRecordDataSize + 1, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    auto [node, client] = handshake();
    std::string message(c.size, '\0');
    for (std::size_t i = 0; i < message.size(); ++i) message[i] = static_cast<char>(i * 7);
    std::vector<std::string> records;
    auto sealedAll = node.sealEach(PlainKind::Binary, message, 5,
                                   [&](std::string&& record) -> RelayResult<void> {
                                     // Moving the buffer away is one of the ways to keep a record;
                                     // a view or pointer into it would see the next record sealed
                                     // over it.
                                     records.push_back(std::move(record));
                                     return {};
                                   });
    ASSERT_TRUE(sealedAll.isOk());
    ASSERT_EQ(records.size(), c.records);
    Assembler assembler;
    for (std::size_t i = 0; i < records.size(); ++i) {
      EXPECT_EQ(records[i].substr(0, 5), std::string(5, '\0'));  // headroom left free
      // Headroom, kind byte, data and tag: at most 5 + 1 + 1047552 + 16 = 1047574 bytes, below the
      // relay's 1048576.
      EXPECT_LE(records[i].size(), 5 + 1 + kRecordDataSize + 16);
      // The headroom is not part of the sealed record, so it has to be cut off before opening or
      // the tag would not match.
      auto opened = client.open(std::string_view(records[i]).substr(5));
      ASSERT_TRUE(opened.isOk());
      const bool last = i + 1 == records.size();
      EXPECT_EQ(static_cast<std::uint8_t>(opened.value()[0]), last ? 2 : 3);
      auto added = assembler.add(opened.value());
      ASSERT_TRUE(added.isOk());
      ASSERT_EQ(added.value().has_value(), last);
      if (last) {
        EXPECT_EQ(added.value()->kind, PlainKind::Binary);
        // Compared inside EXPECT_TRUE because EXPECT_EQ would print both messages, up to about 2
        // MiB each, on a mismatch.
        EXPECT_TRUE(added.value()->data == message);
      }
    }
  }
  // An empty text message is one record holding the single byte 1.
  auto [node, client] = handshake();
  std::string record;
  ASSERT_TRUE(client.sealEach(PlainKind::Text, "", 0, [&](std::string&& r) -> RelayResult<void> {
                      record = std::move(r);
                      return {};
                    }).isOk());
  EXPECT_EQ(node.open(record).value(), "\x01");
  // The first error of emit stops the cutting.
  int emitted = 0;
  // The message would need three records, but emit runs once: its error comes back from sealEach
  // unchanged and the other two pieces are never handed on.
  auto stopped = client.sealEach(PlainKind::Text, std::string(kRecordDataSize * 3, 'x'), 0,
                                 [&](std::string&&) -> RelayResult<void> {
                                   ++emitted;
                                   return RelayError::other("write failed");
                                 });
  ASSERT_TRUE(stopped.isError());
  EXPECT_EQ(stopped.error().text(), "write failed");
  EXPECT_EQ(emitted, 1);
}

// Sealing reuses one buffer for every record, and buffers move between channels: two
// channels seal at once on two threads, their emits copying some records out (as a send
// does) and keeping others, and every message still opens whole, in place, on the other end.
TEST_F(ChannelTest, ReusedSealingBuffersNeverChangeARecordAlreadyHandedOn) {
  // Cut into 3, 1, 3, 1 and 1 records, nine for each side, so copying and moving alternate both
  // within a message and across messages, and small records follow large ones in a reused buffer.
  const std::vector<std::size_t> sizes = {2 * kRecordDataSize + 5, 100, 3 * kRecordDataSize, 0, kRecordDataSize};
  auto pairs = std::vector<Pair>();
  pairs.push_back(handshake());
  pairs.push_back(handshake());
  // The salt is the side's number, so the two channels' messages differ at every byte and data
  // that strayed from one thread's buffer into the other's would show up in the comparison.
  const auto pattern = [](std::size_t size, int salt) {
    std::string message(size, '\0');
    for (std::size_t i = 0; i < size; ++i) message[i] = static_cast<char>(i * 13 + static_cast<std::size_t>(salt));
    return message;
  };
  // Both inner vectors exist before the threads start. Each thread then appends only to its own,
  // and the outer vector never changes under them, so no lock is needed.
  std::vector<std::vector<std::string>> records(2);
  std::vector<std::thread> sealers;
  for (int side = 0; side < 2; ++side) {
    // `side` is captured by value because the loop variable moves on while the thread runs. The
    // rest is captured by reference, which holds because the threads are joined before those
    // objects go away.
    sealers.emplace_back([&, side] {
      int index = 0;
      for (std::size_t size : sizes) {
        auto sealed = pairs[side].node.sealEach(PlainKind::Binary, pattern(size, side), 5,
                                                [&](std::string&& record) -> RelayResult<void> {
                                                  if (index++ % 2 == 0) {
                                                    // The copy leaves the buffer with the session, which
                                                    // seals the next record over it; the move below
                                                    // takes it away, so the session must go on with
                                                    // another. Records kept either way must stay
                                                    // unchanged.
                                                    records[side].push_back(record);  // copied out
                                                  } else {
                                                    records[side].push_back(std::move(record));
                                                  }
                                                  return {};
                                                });
        // An ASSERT here would leave only this lambda, not the test.
        EXPECT_TRUE(sealed.isOk());
      }
    });
  }
  // The records may be read only after the join, which makes all the threads' writes visible here.
  for (auto& sealer : sealers) sealer.join();
  for (int side = 0; side < 2; ++side) {
    // One assembler serves all of a side's messages in turn, so it must also start clean after
    // each completed message, including the empty one.
    Assembler assembler;
    std::vector<std::string> messages;
    for (const std::string& record : records[side]) {
      auto opened = pairs[side].client.openInto(std::string_view(record).substr(5), assembler);
      ASSERT_TRUE(opened.isOk()) << opened.error().text();
      if (opened.value()) messages.push_back(std::move(opened.value()->data));
    }
    ASSERT_EQ(messages.size(), sizes.size());
    for (std::size_t i = 0; i < sizes.size(); ++i) EXPECT_TRUE(messages[i] == pattern(sizes[i], side)) << i;
  }
}

// Opening into the assembler keeps open's and add's verdicts: a tampered record breaks the
// session and leaves nothing of itself behind.
TEST_F(ChannelTest, ATamperedRecordOpenedInPlaceLeavesTheAssemblerAsItWas) {
  // The message is cut into a full continuation and a final piece of 10 bytes, so the tampered
  // record arrives while the assembler already holds data.
  auto [node, client] = handshake();
  std::vector<std::string> records;
  ASSERT_TRUE(node.sealEach(PlainKind::Text, std::string(kRecordDataSize + 10, 'q'), 0,
                            [&](std::string&& record) -> RelayResult<void> {
                              records.push_back(std::move(record));
                              return {};
                            }).isOk());
  ASSERT_EQ(records.size(), 2u);
  Assembler assembler;
  ASSERT_TRUE(client.openInto(records[0], assembler).isOk());
  EXPECT_EQ(assembler.buffered(), kRecordDataSize);
  records[1][3] ^= 1;
  auto refused = client.openInto(records[1], assembler);
  ASSERT_TRUE(refused.isError());
  EXPECT_TRUE(refused.error().is(RelayErrorKind::Undecryptable));
  // The room made for the second record's 10 bytes has been taken back, so no unverified plaintext
  // stays behind the first piece.
  EXPECT_EQ(assembler.buffered(), kRecordDataSize);
  EXPECT_TRUE(client.isBroken());
}

TEST(Assembler, HoldsAtMostItsLimitAndRefusesOddPieces) {
  Assembler assembler;  // 32 MiB
  const std::string piece = "\x03" + std::string(kRecordDataSize, 'p');
  std::size_t held = 0;
  // Takes 32 full pieces, 33521664 bytes; a 33rd would pass the limit. That leaves a `rest` of
  // 32768 bytes.
  while (held + kRecordDataSize <= kMessageLimit) {
    ASSERT_FALSE(assembler.add(piece).value().has_value());
    held += kRecordDataSize;
  }
  const std::size_t rest = kMessageLimit - held;
  auto over = assembler.add("\x01" + std::string(rest + 1, 'x'));
  ASSERT_TRUE(over.isError());
  EXPECT_EQ(over.error().text(), "메시지가 너무 커요 (33554432바이트까지)");
  EXPECT_TRUE(over.error().is(RelayErrorKind::TooLarge));
  // The refused piece was not added and the held data was kept, so a final piece of exactly `rest`
  // bytes still completes the message. The limit itself is allowed, and kind bytes do not count
  // towards it.
  auto exact = assembler.add("\x01" + std::string(rest, 'x'));
  ASSERT_TRUE(exact.isOk());
  ASSERT_TRUE(exact.value().has_value());
  EXPECT_EQ(exact.value()->data.size(), kMessageLimit);
  EXPECT_EQ(exact.value()->kind, PlainKind::Text);
  EXPECT_EQ(assembler.buffered(), 0u);

  EXPECT_EQ(assembler.add("").error().text(), "빈 평문이에요");
  EXPECT_EQ(assembler.add("\x07z").error().text(), "모르는 평문 종류 0x07");
  // A kind byte alone is a valid empty message, whereas a record with no bytes at all is an error.
  // The two refusals before it did not stop the assembler, unlike a Session after a failed open.
  auto empty = assembler.add("\x01");
  ASSERT_TRUE(empty.isOk());
  EXPECT_EQ(empty.value()->data, "");
}

}  // namespace VARNEL_UNITY_ID
