#pragma once
// Signatures in the minisign format, checked with OpenSSL 3's Ed25519 (and BLAKE2b-512 for
// the prehashed "ED" kind).
//
// Public key: the base64 of "Ed", an 8-byte key id and the 32-byte key (the last non-empty
// line of a minisign .pub file). Signature: the four lines of a .minisig file: an untrusted
// comment, the base64 of the kind ("Ed" or "ED"), the key id and the 64-byte signature of the
// file, "trusted comment: " and its text, and the base64 of the 64-byte signature of the
// file's signature followed by the trusted comment.
//
//   auto key = MinisignKey::parse(base64Line);
//   auto signature = MinisignSignature::parse(sigText);
//   if (signature && signature->trustedBy(*key) && signature->signs(fileBytes, *key)) ...
//
// Threading contract: plain values; pure functions.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace varnel::desktop {

struct MinisignKey {
  std::array<std::uint8_t, 8> id{};
  std::array<std::uint8_t, 32> key{};
  static std::optional<MinisignKey> parse(std::string_view text);
};

struct MinisignSignature {
  bool prehashed = false;  // "ED": the file's BLAKE2b-512 is signed
  std::array<std::uint8_t, 8> keyId{};
  std::string signature;  // 64 bytes
  std::string trustedComment;
  std::string globalSignature;  // 64 bytes

  // The .minisig text, or its base64 (as update manifests often carry it).
  static std::optional<MinisignSignature> parse(std::string_view text);
  // The key's id matches and the trusted comment is signed by it.
  bool trustedBy(const MinisignKey& key) const;
  // The file's bytes are signed by the key.
  bool signs(std::string_view file, const MinisignKey& key) const;
  // The value of "name:value" among the trusted comment's blank- or tab-separated pieces.
  std::optional<std::string> trustedValue(std::string_view name) const;
};

}  // namespace varnel::desktop
