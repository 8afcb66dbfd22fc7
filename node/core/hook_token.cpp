/*
 * Derives a route's token as an HMAC-SHA256 keyed with the run's secret, and compares tokens.
 * Nothing is stored: the same secret and route ID give the same text again.
 */
#include "node/core/hook_token.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace varnel::core::HookToken {

std::string forRoute(std::string_view runSecret, const base::Uuid& routeID) {
  const std::string route = routeID.lowerText();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), runSecret.data(), static_cast<int>(runSecret.size()),
       reinterpret_cast<const unsigned char*>(route.data()), route.size(), digest, &length);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  // High half first, so byte 0xA3 becomes "a3"; the 32-byte digest gives 64 characters.
  for (unsigned int i = 0; i < length; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0x0F];
  }
  return out;
}

bool matches(std::string_view expected, std::string_view given) {
  if (expected.size() != given.size()) return false;
  if (expected.empty()) return true;
  // Unlike memcmp, its running time does not tell where the first difference lies.
  return CRYPTO_memcmp(expected.data(), given.data(), expected.size()) == 0;
}

}  // namespace varnel::core::HookToken
