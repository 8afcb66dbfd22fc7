#pragma once
// Enrollment: how a new device turns an invite into its mesh certificate without a machine
// in the middle stealing the one-use key or posing as the control server, over plain HTTP.
//
// - The invite's key never travels again: the device proves it holds it with an HMAC over
//   its request (its public key, names and a fresh nonce), keyed by a key derived from it;
//   the invite is named by another derived value (its key id). The server keeps only the
//   derived values.
// - The server signs its reply (Ed25519) over the device's nonce and the reply's bytes; the
//   invite carries the fingerprint of the server's public key, so the device accepts only
//   the real server's answer.
// - Node-list polls are authenticated with a lasting key the device and the server agree on
//   at enrollment (X25519 of a fresh pair on each side: the device's half inside its proven
//   request, the server's inside its signed reply), so the invite's text, once used, is no
//   key to anything. Devices enrolled before poll with the key their invite derived, which
//   the server keeps for them until they enroll again.
//
//   InviteKeys keys = InviteKeys::derive(authKey);
//   std::string proof = enrollProof(keys.enrollKey, request);
//
// Thread safety: pure functions and plain values, except ServerKey (immutable after load).

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "net/failure.h"
// constantTimeEqual, shared with the relay channel.
#include "net/relay/primitives.h"

namespace varnel::net {

// What an invite key derives (each SHA-256 under its own label, hex). `pollKey` was the
// poll key of devices enrolled before the agreed one; new enrollments do not use it.
struct InviteKeys {
  std::string keyID;
  std::string enrollKey;
  std::string pollKey;
  static InviteKeys derive(std::string_view authKey);
};

struct EnrollRequest {
  std::string keyID;
  std::string publicKey;  // the device's nebula public key (PEM text)
  std::string hostname;
  std::string os;
  std::string hardware;
  std::string nonce;
  std::string pollShare;  // base64url public half of the device's poll-key pair
  std::string proof;  // base64url HMAC-SHA256
};

// One side's pair for the lasting poll key: fresh for each enrollment, never stored.
struct PollShare {
  X25519PrivateKey key = X25519PrivateKey::generate();
  std::string text() const;  // the public half, base64url
};

// The lasting poll key (hex, as the derived ones) from this side's pair and the other's
// public half (base64url), bound to the enrollment's nonce; nothing when the half is not a
// key or the agreement is all zero.
std::optional<std::string> agreedPollKey(const X25519PrivateKey& own, std::string_view otherShare,
                                         std::string_view nonce);

// The proof's text and value.
std::string enrollProofText(const EnrollRequest& request);
std::string enrollProof(std::string_view enrollKey, const EnrollRequest& request);
// `window`: the public half of the device's window key the poll registers; a poll without
// one proves the same text as before window keys existed.
std::string pollProofText(std::uint64_t node, std::int64_t version, std::int64_t time,
                          std::string_view nonce, std::string_view window = {});
// A device's word that its join run `run` stops: a text no poll's proof can be.
std::string byeProofText(std::uint64_t node, std::int64_t time, std::string_view nonce, std::string_view run);

// HMAC-SHA256 of text under key, base64url.
std::string hmacBase64(std::string_view key, std::string_view text);
// `count` random bytes as base64url.
std::string randomToken(std::size_t count);

// The control server's refusal of a poll or bye from a device it has no record of (deleted, or
// enrolled with another server that had this id): the device learns from it that it is no
// longer a member.
inline constexpr std::string_view kUnknownDeviceText = "등록되지 않은 기기예요";

// The control server's refusal of an enrollment from a varnel-net that agrees no poll key.
inline constexpr std::string_view kEnrollTooOldText =
    "이 PC의 varnel-net이 오래되어 등록할 수 없어요 (새 버전으로 바꾼 뒤 다시 해 주세요)";

// The labels a signature covers: the reply of an enrollment and of a poll.
inline constexpr std::string_view kEnrollReplyLabel = "varnel-enroll-reply/1";
inline constexpr std::string_view kPollReplyLabel = "varnel-poll-reply/1";
std::string signedText(std::string_view label, std::string_view nonce, std::string_view reply);

// The control server's identity key (Ed25519), kept in a 0600 PEM file.
class ServerKey {
 public:
  // Loads the key, or makes and saves it when the file does not exist.
  static base::Result<std::unique_ptr<ServerKey>, Failure> loadOrCreate(const std::filesystem::path& file);
  ~ServerKey();
  const std::string& publicKey() const { return publicRaw_; }  // 32 raw bytes
  std::string publicBase64() const;
  std::string fingerprint() const;
  // The signature (base64url) of text.
  std::string sign(std::string_view text) const;

 private:
  ServerKey() = default;
  void* key_ = nullptr;  // EVP_PKEY
  std::string publicRaw_;
};

// base64url SHA-256 of a raw public key: what an invite's "f" holds.
std::string keyFingerprint(std::string_view publicRaw);
// Whether signature (base64url) is publicRaw's Ed25519 signature of text.
bool verifySignature(std::string_view publicRaw, std::string_view text, std::string_view signature);

}  // namespace varnel::net
