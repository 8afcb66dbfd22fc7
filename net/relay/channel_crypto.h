#pragma once
// The end-to-end channel between a client (a browser, another PC's share client) and a
// node's relay agent: the handshake, the sealed records and the chunking of long messages.
// The relay in between sees only the hello, the reply and ciphertext.
//
// Handshake (three X25519 agreements; C_s/N_s the static keys of the client's certificate
// and the node's certificate, C_e/N_e fresh ephemeral keys of this channel):
//
//   client → node  hello  {"v":1,"cert":<certificate or pass>,"e":<C_e public>}
//   node → client  reply  {"e":<N_e public>,"ok":<ready proof>}
//
//   dh1 = X25519(N_s, C_e)   dh2 = X25519(N_e, C_s)   dh3 = X25519(N_e, C_e)
//   T   = SHA-256(kTranscriptLabel ‖ C_s ‖ N_s ‖ C_e ‖ N_e)
//   K   = HKDF-SHA256(ikm dh1‖dh2‖dh3, salt T, info kKeyLabel, 64)
//         client→node key K[0..32), node→client key K[32..64)
//   ok  = AES-256-GCM(node→client key, nonce 0, aad T, kReadyMarker)
//
// Records: AES-256-GCM of one plaintext record (a kind byte and data) under the nonce
// 00 00 00 00 ‖ counter (64-bit big-endian), one counter per direction. The node's first
// record carries counter 1 (0 went to the ready proof), the client's counter 0. The labels
// are fixed: an outside client must use the very same bytes (net/relay/README.md).
//
//   auto accepted = accept(hello, serviceKey, now, identity);          // node
//   auto session = finish(reply, myStatic, myEphemeral, nodeCertKey);  // client
//   auto sealed = session.value().seal(record);
//
// Thread safety: the free functions are pure. A Session is used by one sender and one
// reader (its two directions share no state, but the object as a whole is not guarded):
// the channel's send lock serialises sealing, its single reader opens. An Assembler
// belongs to its channel's reader.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "net/relay/cert.h"
#include "net/relay/key_file.h"
#include "net/relay/primitives.h"
#include "net/relay/relay_error.h"

namespace varnel::net {

inline constexpr std::string_view kTranscriptLabel = "varnel-relay-v1";
inline constexpr std::string_view kKeyLabel = "varnel-relay-keys-v1";
inline constexpr std::string_view kReadyMarker = "varnel-ready";
static_assert(kTranscriptLabel.size() == 15 && kKeyLabel.size() == 20 &&
              kReadyMarker.size() == 12);

// The plaintext record's kind byte: the final piece of a text or binary message, or a
// piece that more follow.
enum class PlainKind : std::uint8_t { Text = 1, Binary = 2, Continuation = 3 };

// Data bytes per record (1 MiB less 1024), so a sealed record in a frame stays under the
// relay's 1 MiB message limit.
inline constexpr std::size_t kRecordDataSize = 1047552;
// The largest assembled message (kind bytes not counted).
inline constexpr std::size_t kMessageLimit = 33554432;

class Assembler;
struct AssembledMessage;

class Session {
 public:
  // A session from raw keys and the next counters. The handshake makes sessions; this
  // is for the handshake and for tests that start a session near its counters' end.
  static Session fromKeys(std::string_view sendKey, std::string_view recvKey,
                          std::uint64_t sendCount, std::uint64_t recvCount,
                          std::string transcript);

  // Seals one plaintext record with the next send counter. Fails with CounterExhausted
  // (the channel must end) instead of ever reusing a counter, and once a record failed to
  // open.
  RelayResult<std::string> seal(std::string_view plaintext);
  // Opens the next record. A record that fails (tampered, lost, repeated, reordered) gives
  // Undecryptable and breaks the session: every later open and seal fails too, so a
  // channel that ignored the error still could not go on.
  RelayResult<std::string> open(std::string_view sealed);
  // Opens the next record straight into `assembler`'s message (no buffer of the record's
  // own, nothing copied to join it): the whole message when the record completes one. The
  // same verdicts as open and Assembler::add, in the same order.
  RelayResult<std::optional<AssembledMessage>> openInto(std::string_view sealed, Assembler& assembler);

  using Emit = std::function<RelayResult<void>(std::string&& record)>;
  // Cuts a message into records of at most kRecordDataSize data bytes (continuations, then
  // the final piece of `kind`; an empty message is one record of its kind byte alone),
  // seals each into a buffer that begins with `headroom` zero bytes, and hands it to `emit`
  // before making the next. The buffer is the same for every record and is kept for later
  // messages (a fresh megabyte costs its page faults and its zero-fill each time): `emit`
  // copies the record out before it returns, moves the buffer away to keep it, or spoils it
  // where it is (the next record is sealed over all of it). The first
  // error (of sealing or of emit) stops it.
  RelayResult<void> sealEach(PlainKind kind, std::string_view message, std::size_t headroom,
                             const Emit& emit);

  std::uint64_t sendCount() const { return sendCount_; }
  std::uint64_t recvCount() const { return recvCount_; }
  const std::string& transcript() const { return transcript_; }
  bool isBroken() const { return broken_; }

 private:
  Session(AesGcm send, AesGcm recv, std::uint64_t sendCount, std::uint64_t recvCount,
          std::string transcript);
  RelayResult<void> sealPiece(char kindByte, std::string_view data, std::size_t headroom,
                              std::string& out);
  AesGcm send_;
  AesGcm recv_;
  std::uint64_t sendCount_;
  std::uint64_t recvCount_;
  std::string transcript_;
  bool broken_ = false;
};

// The 12-byte nonce of a counter.
std::string recordNonce(std::uint64_t counter);

// The client's hello, keys in the order v, cert, e.
std::string newHello(std::string_view certText, const X25519PrivateKey& ephemeral);

struct Accepted {
  Session session;
  std::string reply;
  Cert peer;  // the client's verified browser certificate or share pass
};

// The node's side of the handshake, with a fresh ephemeral key. Fails with BadHello (an
// unreadable hello, v other than 1, a bad key), the certificate's own errors (CertInvalid,
// CertExpired), OtherAccount (another account's browser, a pass from another owner) or
// OtherPC (a pass for another node).
RelayResult<Accepted> accept(std::string_view hello, const Key32& serviceKey, UnixSeconds now,
                             const NodeIdentity& identity);
// The same with a given ephemeral key.
RelayResult<Accepted> accept(std::string_view hello, const Key32& serviceKey, UnixSeconds now,
                             const NodeIdentity& identity, const X25519PrivateKey& nodeEphemeral);

// The client's side: checks the node's reply against the node's static key (from its
// verified certificate). Fails with BadHello; a ready proof that does not open (the node
// does not hold its certificate's key) fails with "첫 인사가 올바르지 않아요: PC가 노드
// 인증서의 키를 갖고 있지 않아요".
RelayResult<Session> finish(std::string_view reply, const X25519PrivateKey& clientStatic,
                            const X25519PrivateKey& clientEphemeral, const Key32& nodeStatic);

struct AssembledMessage {
  PlainKind kind = PlainKind::Text;
  std::string data;
};

// Joins opened records into messages of at most `limit` bytes. A message of several records
// is joined in one buffer made as large as the last such message at its first (full)
// record, so a stream of like messages never moves what it already holds to grow.
class Assembler {
 public:
  explicit Assembler(std::size_t limit = kMessageLimit) : limit_(limit) {}
  // The whole message when `record` completes one, nothing when more pieces must come.
  // Fails with "빈 평문이에요", TooLarge ("메시지가 너무 커요 (<limit>바이트까지)"; the
  // channel must end) or "모르는 평문 종류 0x<kind>".
  RelayResult<std::optional<AssembledMessage>> add(std::string_view record);
  std::size_t buffered() const { return buffer_.size(); }

 private:
  friend class Session;
  // Room for `size` more data bytes at the end of the message being joined.
  char* extend(std::size_t size);
  // The record whose `size` data bytes `extend` made room for, of kind byte `kind`, is in:
  // as add answers for it (a record of an unknown kind is taken back out).
  RelayResult<std::optional<AssembledMessage>> commit(char kind, std::size_t size);
  void dropLast(std::size_t size) { buffer_.resize(buffer_.size() - size); }
  static RelayError unknownKind(std::uint8_t kind);

  std::size_t limit_;
  std::string buffer_;
  std::size_t lastJoined_ = 0;  // the size of the last message of several records
};

}  // namespace varnel::net
