#pragma once
// The cryptographic primitives of the relay and its channel, on OpenSSL 3: X25519 key
// agreement (RFC 7748), Ed25519 verification (RFC 8032), SHA-256, HMAC-SHA256, HKDF-SHA256
// (RFC 5869), AES-256-GCM with a 12-byte nonce and a 16-byte tag, constant-time comparison.
// Bytes travel in std::string (as in base/base64.h); fixed-size keys in `Key32`.
//
//   X25519PrivateKey mine = X25519PrivateKey::generate();
//   std::optional<Key32> shared = x25519(mine, theirPublic);   // nothing: a bad key
//
// Thread safety: the free functions are pure and safe from any thread. An X25519PrivateKey
// is immutable after construction. An AesGcm keeps one cipher context: one thread at a time.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace varnel::net {

using Key32 = std::array<std::uint8_t, 32>;

// The bytes as a Key32, or nothing unless there are exactly 32.
std::optional<Key32> key32FromBytes(std::string_view bytes);
std::string_view bytesOf(const Key32& key);

// An X25519 private key with its public half computed once.
class X25519PrivateKey {
 public:
  // A fresh key from the kernel's secure random source.
  static X25519PrivateKey generate();
  // The key of these 32 raw bytes (clamped by X25519 itself when used).
  static X25519PrivateKey fromBytes(const Key32& bytes);

  const Key32& bytes() const { return private_; }
  const Key32& publicKey() const { return public_; }

 private:
  X25519PrivateKey(const Key32& privateKey, const Key32& publicKey)
      : private_(privateKey), public_(publicKey) {}
  Key32 private_;
  Key32 public_;
};

// X25519(private, peer public). Nothing when OpenSSL refuses the key or the result is all
// zero (a low-order peer key, which would make the shared secret known to anyone).
std::optional<Key32> x25519(const X25519PrivateKey& privateKey, const Key32& peerPublic);

// Whether `signature` (64 bytes) is a valid Ed25519 signature of `message` (no prehash,
// no context) by `publicKey`. False for a signature of another length.
bool ed25519Verify(const Key32& publicKey, std::string_view message, std::string_view signature);

std::string sha256(std::string_view data);
std::string hmacSha256(std::string_view key, std::string_view data);
// HKDF-SHA256 extract-and-expand; `length` at most 255 * 32.
std::string hkdfSha256(std::string_view inputKey, std::string_view salt, std::string_view info,
                       std::size_t length);

// Equal length and equal bytes, every byte compared (no early exit).
bool constantTimeEqual(std::string_view a, std::string_view b);

// AES-256-GCM under one key.
class AesGcm {
 public:
  static constexpr std::size_t kNonceSize = 12;
  static constexpr std::size_t kTagSize = 16;

  // Nothing unless `key` has 32 bytes.
  static std::optional<AesGcm> create(std::string_view key);
  AesGcm(AesGcm&&) noexcept;
  AesGcm& operator=(AesGcm&&) noexcept;
  ~AesGcm();

  // Seals the concatenation of `first` and `second` under `nonce` (12 bytes) and `aad`,
  // writing the ciphertext (as long as the two together) and then the tag to `out`, which
  // must have room for both.
  void sealInto(std::string_view nonce, std::string_view aad, std::string_view first,
                std::string_view second, char* out);
  std::string seal(std::string_view nonce, std::string_view aad, std::string_view plaintext);
  // The plaintext, or nothing when the tag does not match (or `sealed` is shorter than a
  // tag).
  std::optional<std::string> open(std::string_view nonce, std::string_view aad,
                                  std::string_view sealed);
  // Opens `sealed` without a buffer of its own: the plaintext's first `firstSize` bytes go to
  // `first`, the rest to `rest` (each may be `sealed`'s own bytes at the same place, never
  // overlapping them otherwise). False when the tag does not match; what was written is
  // wiped then.
  bool openInto(std::string_view nonce, std::string_view aad, std::string_view sealed, char* first,
                std::size_t firstSize, char* rest);

 private:
  struct Context;
  explicit AesGcm(std::unique_ptr<Context> context);
  std::unique_ptr<Context> context_;
};

}  // namespace varnel::net
