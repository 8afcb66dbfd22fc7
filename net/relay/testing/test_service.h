// Test support, for test programs only: a stand-in for the hosted service that signs
// relay certificates with an Ed25519 key of its own (fresh per instance, or given), so
// tests can issue node and browser certificates and share passes of any shape. Header-only;
// no program links it.
//
//   varnel::net::relay_testing::TestService service;
//   std::string cert = service.issue({.typ = "browser", .sub = "acct", .key = key, .exp = 99});
//   parseCert(cert, service.publicKey());
//
// Thread safety: immutable after construction; signing is safe from any thread.
#pragma once

#include <openssl/evp.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "base/json/json_writer.h"
#include "base/json/wire_json.h"
#include "net/relay/cert.h"
#include "net/relay/primitives.h"
#include "platform/secure_random.h"

namespace varnel::net::relay_testing {

// Ed25519 signature (RFC 8032, no prehash) of `message` under the 32-byte `seed`.
inline std::string ed25519Sign(const Key32& seed, std::string_view message) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()),
      &EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                  &EVP_MD_CTX_free);
  std::string signature(64, '\0');
  std::size_t length = signature.size();
  if (!key || !context ||
      EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                     reinterpret_cast<const unsigned char*>(message.data()),
                     message.size()) != 1) {
    std::abort();
  }
  return signature;
}

inline Key32 ed25519PublicKey(const Key32& seed) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()),
      &EVP_PKEY_free);
  Key32 publicKey{};
  std::size_t length = publicKey.size();
  if (!key || EVP_PKEY_get_raw_public_key(key.get(), publicKey.data(), &length) != 1) std::abort();
  return publicKey;
}

// The fields of a certificate to issue; empty strings and zero times are left out.
struct CertFields {
  std::int64_t v = 1;
  std::string typ;
  std::string sub;
  std::string owner;
  std::string node;
  std::string name;
  std::string email;
  std::string os;
  std::string key;  // base64url of the X25519 public key
  std::int64_t iat = 1700000000;
  std::int64_t exp = 0;
};

class TestService {
 public:
  TestService() : TestService(*key32FromBytes(platform::secureRandomBytes(32))) {}
  explicit TestService(const Key32& seed) : seed_(seed), publicKey_(ed25519PublicKey(seed)) {}

  const Key32& publicKey() const { return publicKey_; }
  std::string publicKeyText() const { return encodeBase64Url(bytesOf(publicKey_)); }

  // payload "." signature over the payload's characters.
  std::string signPayload(std::string_view payload) const {
    return std::string(payload) + "." + encodeBase64Url(ed25519Sign(seed_, payload));
  }
  std::string signRecord(std::string_view json) const {
    return signPayload(encodeBase64Url(json));
  }

  static std::string recordOf(const CertFields& fields) {
    base::WireJSON record = base::WireJSON::object();
    record.set("v", base::WireJSON::integer(fields.v));
    const auto text = [&](const char* key, const std::string& value) {
      if (!value.empty()) record.set(key, base::WireJSON::string(value));
    };
    text("typ", fields.typ);
    text("sub", fields.sub);
    text("owner", fields.owner);
    text("node", fields.node);
    text("name", fields.name);
    text("email", fields.email);
    text("os", fields.os);
    text("key", fields.key);
    record.set("iat", base::WireJSON::integer(fields.iat));
    if (fields.exp != 0) record.set("exp", base::WireJSON::integer(fields.exp));
    return base::writeJson(record, {.keyOrder = base::KeyOrder::AsWritten}).value();
  }

  std::string issue(const CertFields& fields) const { return signRecord(recordOf(fields)); }

 private:
  Key32 seed_;
  Key32 publicKey_;
};

}  // namespace varnel::net::relay_testing
