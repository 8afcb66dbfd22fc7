/*
 * Reads minisign keys and signatures from text and checks them with OpenSSL. One signature covers
 * the file or its digest; the global one covers that signature and the trusted comment. So
 * `trustedBy` says nothing about the file's bytes and `signs` nothing about the comment: relying
 * on both takes both calls. Parsing checks form and lengths only, and a parsed value is not yet
 * verified.
 */
#include "desktop/update/minisign.h"

#include <openssl/evp.h>

#include <cstring>
#include <memory>
#include <vector>

#include "base/base64.h"

namespace varnel::desktop {
namespace {

// The views point into `text`, which must outlive them. Empty lines are dropped: "a\r\n\nb" gives
// "a" and "b".
std::vector<std::string_view> linesOf(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty()) lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

bool ed25519Verifies(const std::array<std::uint8_t, 32>& key, std::string_view message,
                     std::string_view signature) {
  if (signature.size() != 64) return false;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()),
      EVP_PKEY_free);
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                  EVP_MD_CTX_free);
  // Ed25519 does its own hashing, so the digest argument stays null and the message goes in whole.
  if (!context || EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, pkey.get()) != 1)
    return false;
  return EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                          signature.size(), reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

std::optional<std::string> blake2b512(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_blake2b512(), nullptr) != 1)
    return std::nullopt;
  return std::string(reinterpret_cast<char*>(digest), size);
}

}  // namespace

std::optional<MinisignKey> MinisignKey::parse(std::string_view text) {
  auto lines = linesOf(text);
  if (lines.empty()) return std::nullopt;
  auto bytes = base::base64Decode(lines.back());
  // 42 is 2 bytes of kind, 8 of id and 32 of key, hence the offsets 2 and 10 below.
  if (!bytes || bytes->size() != 42 || bytes->substr(0, 2) != "Ed") return std::nullopt;
  MinisignKey key;
  std::memcpy(key.id.data(), bytes->data() + 2, 8);
  std::memcpy(key.key.data(), bytes->data() + 10, 32);
  return key;
}

std::optional<MinisignSignature> MinisignSignature::parse(std::string_view text) {
  // Declared outside the block because `text` and the lines cut from it point into it.
  std::optional<std::string> decoded;
  if (!text.starts_with("untrusted comment:")) {
    decoded = base::base64Decode(linesOf(text).empty() ? "" : linesOf(text).front());
    if (!decoded) return std::nullopt;
    text = *decoded;
  }
  auto lines = linesOf(text);
  constexpr std::string_view kTrusted = "trusted comment: ";
  if (lines.size() != 4 || !lines[0].starts_with("untrusted comment:") ||
      !lines[2].starts_with(kTrusted))
    return std::nullopt;
  auto signature = base::base64Decode(lines[1]);
  auto global = base::base64Decode(lines[3]);
  if (!signature || signature->size() != 74 || !global || global->size() != 64) return std::nullopt;
  MinisignSignature out;
  const std::string_view kind = std::string_view(*signature).substr(0, 2);
  // The kinds differ only in case, and the case decides whether `signs` checks the file itself or
  // its digest.
  if (kind != "Ed" && kind != "ED") return std::nullopt;
  out.prehashed = kind == "ED";
  std::memcpy(out.keyId.data(), signature->data() + 2, 8);
  // 74 bytes less the 10 of kind and id leave the 64 that ed25519Verifies demands.
  out.signature = signature->substr(10);
  out.trustedComment = std::string(lines[2].substr(kTrusted.size()));
  out.globalSignature = *global;
  return out;
}

bool MinisignSignature::trustedBy(const MinisignKey& key) const {
  // The id only selects a key, and two keys may share one; the signature is the proof.
  return keyId == key.id && ed25519Verifies(key.key, signature + trustedComment, globalSignature);
}

bool MinisignSignature::signs(std::string_view file, const MinisignKey& key) const {
  if (keyId != key.id) return false;
  if (!prehashed) return ed25519Verifies(key.key, file, signature);
  auto digest = blake2b512(file);
  return digest && ed25519Verifies(key.key, *digest, signature);
}

std::optional<std::string> MinisignSignature::trustedValue(std::string_view name) const {
  std::string_view rest = trustedComment;
  while (!rest.empty()) {
    const std::size_t end = rest.find_first_of(" \t");
    const std::string_view piece = rest.substr(0, end);
    // The colon must follow the name directly: "versio" does not match "version:1.31.0". The first
    // match wins.
    if (piece.size() > name.size() && piece.starts_with(name) && piece[name.size()] == ':')
      return std::string(piece.substr(name.size() + 1));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return std::nullopt;
}

}  // namespace varnel::desktop
