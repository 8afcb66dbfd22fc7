#include "node/core/launch/hook_token.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "base/text/hex.h"

namespace varnel::core::HookToken {

std::string forRoute(std::string_view runSecret, const base::Uuid& routeID) {
  const std::string route = routeID.lowerText();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), runSecret.data(), static_cast<int>(runSecret.size()),
       reinterpret_cast<const unsigned char*>(route.data()), route.size(), digest, &length);
  return base::text::hexEncoded(std::string_view(reinterpret_cast<const char*>(digest), length));
}

bool matches(std::string_view expected, std::string_view given) {
  if (expected.size() != given.size()) return false;
  if (expected.empty()) return true;
  return CRYPTO_memcmp(expected.data(), given.data(), expected.size()) == 0;
}

}  // namespace varnel::core::HookToken
