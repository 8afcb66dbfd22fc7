/*
 * Sets up an encrypted channel between a client and a node, then seals and opens its records.
 * newHello starts the handshake, accept answers it on the node and finish checks the answer on the
 * client; both ends derive the same two keys, one for each direction. A Session counts the records
 * of each direction and makes the nonce from the count, so records must be opened in the order
 * they were sealed, with none left out. sealEach cuts a message into records, and openInto with an
 * Assembler joins them again. A record that fails to open ends the session for both directions.
 */
#include "net/relay/channel_crypto.h"

#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>
#include <vector>

#include "base/json/json_writer.h"
#include "base/json/wire_json.h"

namespace varnel::net {
namespace {

constexpr std::uint64_t kLastCounter = std::numeric_limits<std::uint64_t>::max();

// The sealing buffers of messages already sent, for the next ones on any channel: at most
// eight of at most a record each, so what waits here stays under 9 MiB.
class SealBuffers {
 public:
  // The buffer may come back with the size and bytes of an old record; sealPiece copes with both.
  static std::string take() {
    std::lock_guard guard(lock());
    auto& kept = shelf();
    if (kept.empty()) return {};
    std::string buffer = std::move(kept.back());
    kept.pop_back();
    return buffer;
  }
  static void give(std::string buffer) {
    if (buffer.capacity() == 0 || buffer.capacity() > kRecordDataSize + 1024) return;
    std::lock_guard guard(lock());
    auto& kept = shelf();
    if (kept.size() < 8) kept.push_back(std::move(buffer));
  }

 private:
  static std::mutex& lock() {
    static std::mutex* made = new std::mutex();  // used by threads to the process's end
    return *made;
  }
  // To be touched only while lock() is held, as take and give do.
  static std::vector<std::string>& shelf() {
    static auto* made = new std::vector<std::string>();
    return *made;
  }
};

// One key for each direction: both sides count from zero, and with a shared key they would use the
// same nonce twice.
struct DerivedKeys {
  std::string clientToNode;
  std::string nodeToClient;
};

// Both ends must feed the keys in this order, client before node and static before ephemeral. Any
// other order gives another hash, and with it other channel keys.
std::string channelTranscript(const Key32& clientStatic, const Key32& nodeStatic,
                              const Key32& clientEphemeral, const Key32& nodeEphemeral) {
  std::string input(kTranscriptLabel);
  for (const Key32* key : {&clientStatic, &nodeStatic, &clientEphemeral, &nodeEphemeral}) {
    input += bytesOf(*key);
  }
  return sha256(input);
}

// The order of the three secrets matters as well: accept and finish number them alike. The 64
// bytes are cut in half, 0 to 31 for client to node and 32 to 63 for node to client.
DerivedKeys deriveChannelKeys(const Key32& dh1, const Key32& dh2, const Key32& dh3,
                              std::string_view transcript) {
  std::string inputKey;
  inputKey += bytesOf(dh1);
  inputKey += bytesOf(dh2);
  inputKey += bytesOf(dh3);
  const std::string keys = hkdfSha256(inputKey, transcript, kKeyLabel, 64);
  return {.clientToNode = keys.substr(0, 32), .nodeToClient = keys.substr(32, 32)};
}

AesGcm makeGcm(std::string_view key) {
  std::optional<AesGcm> gcm = AesGcm::create(key);
  // The keys come from HKDF with a fixed length of 32.
  if (!gcm) std::abort();
  return std::move(*gcm);
}

RelayError badHello() { return RelayError::of(RelayErrorKind::BadHello); }

// Absent, not a string, not base64url or not a key's length: all read as nothing.
std::optional<Key32> keyFromText(const base::WireJSON& record, std::string_view member) {
  const base::WireJSON* value = record[member];
  if (value == nullptr || value->stringValue() == nullptr) return std::nullopt;
  const std::optional<std::string> bytes = decodeBase64Url(*value->stringValue());
  return bytes ? key32FromBytes(*bytes) : std::nullopt;
}

std::string writeRecord(const base::WireJSON& record) {
  auto text = base::writeJson(record, {.keyOrder = base::KeyOrder::AsWritten});
  // Only strings and a small integer: writing cannot fail.
  if (text.isError()) std::abort();
  return text.releaseValue();
}

// The hello's certificate, checked against the node's own (helloCert).
RelayResult<Cert> checkHelloCert(std::string_view text, const Key32& serviceKey, UnixSeconds now,
                                 const Cert& nodeCert) {
  // Read once just to learn the type; the verify functions below parse the text again and add
  // their own rules. A type other than "share" goes on to verifyBrowser, which refuses what is not
  // "browser".
  const Cert parsed = TRY(parseCert(text, serviceKey));
  if (parsed.typ == "share") {
    Cert pass = TRY(verifyShare(text, serviceKey, now));
    // A pass names the guest in `sub`, so it is the owner that must match the node's account. It
    // opens this one node, not the owner's others.
    if (pass.owner != nodeCert.sub) return RelayError::of(RelayErrorKind::OtherAccount);
    if (pass.node != nodeCert.node) return RelayError::of(RelayErrorKind::OtherPC);
    return pass;
  }
  Cert browser = TRY(verifyBrowser(text, serviceKey, now));
  if (browser.sub != nodeCert.sub) return RelayError::of(RelayErrorKind::OtherAccount);
  return browser;
}

}  // namespace

std::string recordNonce(std::uint64_t counter) {
  std::string nonce(AesGcm::kNonceSize, '\0');
  // The counter goes big-endian into bytes 4 to 11, and the first four stay zero. Counter 258
  // (0x0102) puts 1 into byte 10 and 2 into byte 11.
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<char>(counter >> (56 - 8 * i));
  return nonce;
}

Session::Session(AesGcm send, AesGcm recv, std::uint64_t sendCount, std::uint64_t recvCount,
                 std::string transcript)
    : send_(std::move(send)),
      recv_(std::move(recv)),
      sendCount_(sendCount),
      recvCount_(recvCount),
      transcript_(std::move(transcript)) {}

Session Session::fromKeys(std::string_view sendKey, std::string_view recvKey,
                          std::uint64_t sendCount, std::uint64_t recvCount,
                          std::string transcript) {
  return Session(makeGcm(sendKey), makeGcm(recvKey), sendCount, recvCount, std::move(transcript));
}

// Leaves `headroom` zero bytes, then the encrypted kind byte and data, then the tag. With a
// headroom of 4 and 10 bytes of data, the record starts at offset 4 and has 11 encrypted bytes
// before its tag. The kind is passed apart from the data so that the message need not be copied to
// put a byte before it.
RelayResult<void> Session::sealPiece(char kindByte, std::string_view data, std::size_t headroom,
                                     std::string& out) {
  if (broken_) return RelayError::of(RelayErrorKind::Undecryptable);
  // The last counter is never used, so the counter never wraps to a value used before.
  if (sendCount_ == kLastCounter) return RelayError::of(RelayErrorKind::CounterExhausted);
  // A buffer used before keeps its bytes: only growth is filled, and the seal overwrites
  // everything past the headroom.
  out.resize(headroom + 1 + data.size() + AesGcm::kTagSize);
  // A reused buffer would otherwise carry bytes of an earlier record in its headroom.
  std::memset(out.data(), 0, headroom);
  send_.sealInto(recordNonce(sendCount_), {}, std::string_view(&kindByte, 1), data,
                 out.data() + headroom);
  // Each seal must use up its counter: a nonce repeated under one key breaks AES-GCM.
  ++sendCount_;
  return {};
}

RelayResult<std::string> Session::seal(std::string_view plaintext) {
  // There is no first byte to pass on as the kind, so this record is sealed directly and consists
  // of the tag alone.
  if (plaintext.empty()) {
    if (broken_) return RelayError::of(RelayErrorKind::Undecryptable);
    if (sendCount_ == kLastCounter) return RelayError::of(RelayErrorKind::CounterExhausted);
    std::string out = send_.seal(recordNonce(sendCount_), {}, {});
    ++sendCount_;
    return out;
  }
  std::string out;
  TRY(sealPiece(plaintext[0], plaintext.substr(1), 0, out));
  return out;
}

// The counter moves on only after a success. A failure sets `broken_` for good, and as sealing
// checks it too, the session can no longer send either.
RelayResult<std::string> Session::open(std::string_view sealed) {
  if (broken_ || recvCount_ == kLastCounter) {
    broken_ = true;
    return RelayError::of(RelayErrorKind::Undecryptable);
  }
  std::optional<std::string> plaintext = recv_.open(recordNonce(recvCount_), {}, sealed);
  if (!plaintext) {
    broken_ = true;
    return RelayError::of(RelayErrorKind::Undecryptable);
  }
  ++recvCount_;
  return std::move(*plaintext);
}

// Cuts the message into full records marked Continuation and a last one with the real kind. Two
// full records' worth plus 5 bytes gives two continuations and a last record of 5; exactly one
// record's worth gives a single record, and so does an empty message.
RelayResult<void> Session::sealEach(PlainKind kind, std::string_view message,
                                    std::size_t headroom, const Emit& emit) {
  std::string record = SealBuffers::take();
  for (;;) {
    const bool last = message.size() <= kRecordDataSize;
    const std::string_view data = last ? message : message.substr(0, kRecordDataSize);
    const char kindByte = static_cast<char>(last ? kind : PlainKind::Continuation);
    auto sealed = sealPiece(kindByte, data, headroom, record);
    // Whatever string emit leaves in `record` serves for the next piece, since sealPiece sets its
    // size anew. If emit fails, the remaining pieces are not sealed.
    if (sealed.isOk()) sealed = emit(std::move(record));
    if (sealed.isError() || last) {
      SealBuffers::give(std::move(record));
      return sealed;
    }
    message.remove_prefix(kRecordDataSize);
  }
}

RelayResult<std::optional<AssembledMessage>> Session::openInto(std::string_view sealed,
                                                               Assembler& assembler) {
  // An empty record or one past the assembler's limit takes the plain way, whose verdicts
  // (and their order) it keeps.
  if (sealed.size() <= AesGcm::kTagSize ||
      assembler.buffer_.size() + (sealed.size() - AesGcm::kTagSize - 1) > assembler.limit_) {
    // The record is opened before it is judged, so its counter is used up and an empty or too
    // large record leaves the session itself usable.
    std::string record = TRY(open(sealed));
    return assembler.add(record);
  }
  if (broken_ || recvCount_ == kLastCounter) {
    broken_ = true;
    return RelayError::of(RelayErrorKind::Undecryptable);
  }
  const std::size_t size = sealed.size() - AesGcm::kTagSize - 1;
  char kind = 0;
  // Decrypts straight onto the end of the joined message, with the kind going to its own byte,
  // which spares a copy for each record.
  char* at = assembler.extend(size);
  if (!recv_.openInto(recordNonce(recvCount_), {}, sealed, &kind, 1, at)) {
    // Takes the added bytes off again, so the buffer holds only data from records that opened.
    assembler.dropLast(size);
    broken_ = true;
    return RelayError::of(RelayErrorKind::Undecryptable);
  }
  // Counted before commit, so a record of unknown kind is refused without putting the two ends out
  // of step.
  ++recvCount_;
  return assembler.commit(kind, size);
}

// Only the public half of `ephemeral` is sent. The caller must keep the private key, because
// finish needs the same one.
std::string newHello(std::string_view certText, const X25519PrivateKey& ephemeral) {
  base::WireJSON hello = base::WireJSON::object();
  hello.set("v", base::WireJSON::integer(1));
  hello.set("cert", base::WireJSON::string(std::string(certText)));
  hello.set("e", base::WireJSON::string(encodeBase64Url(bytesOf(ephemeral.publicKey()))));
  return writeRecord(hello);
}

RelayResult<Accepted> accept(std::string_view hello, const Key32& serviceKey, UnixSeconds now,
                             const NodeIdentity& identity) {
  // A new ephemeral key for each call gives each channel its own keys, even when the same hello
  // arrives twice.
  return accept(hello, serviceKey, now, identity, X25519PrivateKey::generate());
}

RelayResult<Accepted> accept(std::string_view hello, const Key32& serviceKey, UnixSeconds now,
                             const NodeIdentity& identity,
                             const X25519PrivateKey& nodeEphemeral) {
  auto parsed = base::WireJSON::parse(hello);
  if (parsed.isError() || !parsed.value().isObject()) return badHello();
  const base::WireJSON& record = parsed.value();
  const base::WireJSON* version = record["v"];
  if (version == nullptr || version->integerValue() != std::optional<std::int64_t>(1)) {
    return badHello();
  }
  const base::WireJSON* certValue = record["cert"];
  std::string_view certText;
  // A missing or null certificate goes on as empty text and fails as CertInvalid; one of another
  // type is a BadHello.
  if (certValue != nullptr && !certValue->isNull()) {
    if (certValue->stringValue() == nullptr) return badHello();
    certText = *certValue->stringValue();
  }
  Cert peer = TRY(checkHelloCert(certText, serviceKey, now, identity.cert));

  const std::optional<Key32> clientEphemeral = keyFromText(record, "e");
  if (!clientEphemeral) return badHello();
  const Key32& clientStatic = peer.publicKey;

  // dh1 needs the node's static key and dh2 the client's, which ties the channel to both
  // identities; dh3 mixes the two ephemeral keys. finish computes the same three from the opposite
  // halves.
  const std::optional<Key32> dh1 = x25519(identity.key, *clientEphemeral);
  const std::optional<Key32> dh2 = x25519(nodeEphemeral, clientStatic);
  const std::optional<Key32> dh3 = x25519(nodeEphemeral, *clientEphemeral);
  if (!dh1 || !dh2 || !dh3) return badHello();

  std::string transcript = channelTranscript(clientStatic, identity.key.publicKey(),
                                             *clientEphemeral, nodeEphemeral.publicKey());
  const DerivedKeys keys = deriveChannelKeys(*dh1, *dh2, *dh3, transcript);
  AesGcm readySealer = makeGcm(keys.nodeToClient);
  // Uses up counter 0 of the node's sending key. The transcript is bound in as associated data, so
  // the marker opens only for a client that saw the same four keys.
  const std::string ready = readySealer.seal(recordNonce(0), transcript, kReadyMarker);

  base::WireJSON reply = base::WireJSON::object();
  reply.set("e", base::WireJSON::string(encodeBase64Url(bytesOf(nodeEphemeral.publicKey()))));
  reply.set("ok", base::WireJSON::string(encodeBase64Url(ready)));
  // The node sends from 1, as the marker took 0, and receives from 0. finish returns the mirror
  // image: keys swapped, sending from 0 and receiving from 1.
  return Accepted{
      .session = Session::fromKeys(keys.nodeToClient, keys.clientToNode, 1, 0, std::move(transcript)),
      .reply = writeRecord(reply),
      .peer = std::move(peer),
  };
}

// `clientStatic` must be the key named in the hello's certificate and `clientEphemeral` the one
// given to newHello. With others the derived keys differ and the marker does not open.
RelayResult<Session> finish(std::string_view reply, const X25519PrivateKey& clientStatic,
                            const X25519PrivateKey& clientEphemeral, const Key32& nodeStatic) {
  auto parsed = base::WireJSON::parse(reply);
  if (parsed.isError() || !parsed.value().isObject()) return badHello();
  const base::WireJSON& record = parsed.value();
  const std::optional<Key32> nodeEphemeral = keyFromText(record, "e");
  if (!nodeEphemeral) return badHello();

  const std::optional<Key32> dh1 = x25519(clientEphemeral, nodeStatic);
  const std::optional<Key32> dh2 = x25519(clientStatic, *nodeEphemeral);
  const std::optional<Key32> dh3 = x25519(clientEphemeral, *nodeEphemeral);
  if (!dh1 || !dh2 || !dh3) return badHello();

  std::string transcript = channelTranscript(clientStatic.publicKey(), nodeStatic,
                                             clientEphemeral.publicKey(), *nodeEphemeral);
  const DerivedKeys keys = deriveChannelKeys(*dh1, *dh2, *dh3, transcript);

  const base::WireJSON* okValue = record["ok"];
  const std::optional<std::string> ready =
      okValue != nullptr && okValue->stringValue() != nullptr
          ? decodeBase64Url(*okValue->stringValue())
          : std::nullopt;
  if (!ready) return badHello();
  AesGcm readyOpener = makeGcm(keys.nodeToClient);
  // Opening the marker is the proof that the other end holds the private key of `nodeStatic`,
  // without which it could not have computed dh1.
  const std::optional<std::string> marker = readyOpener.open(recordNonce(0), transcript, *ready);
  if (!marker || *marker != kReadyMarker) {
    return RelayError::wrap(RelayErrorKind::BadHello, "PC가 노드 인증서의 키를 갖고 있지 않아요");
  }
  return Session::fromKeys(keys.clientToNode, keys.nodeToClient, 0, 1, std::move(transcript));
}

RelayError Assembler::unknownKind(std::uint8_t kind) {
  char text[64];
  std::snprintf(text, sizeof text, "모르는 평문 종류 0x%02x", kind);
  return RelayError::other(text);
}

// Returns where the new bytes go; the pointer holds until the buffer next changes. The caller
// fills them and then calls commit, or dropLast, with the same size.
char* Assembler::extend(std::size_t size) {
  const std::size_t held = buffer_.size();
  // A full first record (only those have records after them): room for a message like the
  // last one of several, so its later records land without the buffer moving.
  if (held == 0 && size == kRecordDataSize && buffer_.capacity() < lastJoined_) {
    buffer_.reserve(lastJoined_);
  }
  buffer_.resize(held + size);
  return buffer_.data() + held;
}

RelayResult<std::optional<AssembledMessage>> Assembler::commit(char kind, std::size_t size) {
  const auto kindByte = static_cast<std::uint8_t>(kind);
  switch (kindByte) {
    case static_cast<std::uint8_t>(PlainKind::Text):
    case static_cast<std::uint8_t>(PlainKind::Binary): {
      // More in the buffer than this record brought means a message of several records. With 100
      // bytes held and 20 added, `lastJoined_` becomes 120; a message of one record leaves it
      // alone.
      if (buffer_.size() > size) lastJoined_ = buffer_.size();
      AssembledMessage message{.kind = static_cast<PlainKind>(kindByte), .data = std::move(buffer_)};
      // A moved-from string has no specified content, and the next message must start from size 0.
      buffer_ = std::string();
      return std::optional<AssembledMessage>(std::move(message));
    }
    case static_cast<std::uint8_t>(PlainKind::Continuation):
      // Success without a message: the data waits in the buffer for the records to come.
      return std::optional<AssembledMessage>();
    default:
      // Only this record's data goes; what earlier records brought stays.
      dropLast(size);
      return unknownKind(kindByte);
  }
}

RelayResult<std::optional<AssembledMessage>> Assembler::add(std::string_view record) {
  if (record.empty()) return RelayError::other("빈 평문이에요");
  const std::string_view data = record.substr(1);
  // The limit counts data without the kind bytes. With a limit of 10 and 8 held, a record of 3
  // bytes still fits (8 + 2) and one of 4 is refused. The checks come before the copy, so a
  // refused record leaves the buffer as it was.
  if (buffer_.size() + data.size() > limit_) {
    return RelayError::extend(RelayErrorKind::TooLarge,
                              " (" + std::to_string(limit_) + "바이트까지)");
  }
  const auto kind = static_cast<std::uint8_t>(record[0]);
  if (kind < static_cast<std::uint8_t>(PlainKind::Text) || kind > static_cast<std::uint8_t>(PlainKind::Continuation)) {
    return unknownKind(kind);
  }
  // A record with a kind and no data adds nothing, yet commit still lets it complete the message.
  if (!data.empty()) std::memcpy(extend(data.size()), data.data(), data.size());
  return commit(record[0], data.size());
}

}  // namespace varnel::net
