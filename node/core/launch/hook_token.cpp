#include "node/core/launch/hook_token.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/params.h>

#include <array>

#include "base/text/hex.h"

namespace varnel::core::HookToken {

namespace {

// An HMAC-SHA256 context keyed with the last secret this thread used. Every hook checks
// its token against the run secret, and a one-shot HMAC() looks the algorithm and the
// digest up by name, and keys them, each time: several times the hashing itself. Kept per
// thread, so no lock; a context is reset to its key before each use.
class KeyedMac {
 public:
  KeyedMac() : mac_(EVP_MAC_fetch(nullptr, "HMAC", nullptr)) {
    if (mac_) context_ = EVP_MAC_CTX_new(mac_);
  }
  ~KeyedMac() {
    EVP_MAC_CTX_free(context_);
    EVP_MAC_free(mac_);
  }
  KeyedMac(const KeyedMac&) = delete;
  KeyedMac& operator=(const KeyedMac&) = delete;

  // The MAC of `data` under `secret` into `digest`; its length, 0 when OpenSSL failed.
  std::size_t sign(std::string_view secret, std::string_view data, unsigned char* digest,
                   std::size_t room) {
    if (!context_) return 0;
    const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
    if (!keyed_ || secret != secret_) {
      keyed_ = false;
      char digestName[] = "SHA256";
      const OSSL_PARAM params[] = {
          OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digestName, 0),
          OSSL_PARAM_construct_end()};
      // An empty key is still a key: OpenSSL takes a null pointer as "keep the old one".
      static const unsigned char none = 0;
      const auto* key = secret.empty() ? &none : reinterpret_cast<const unsigned char*>(secret.data());
      if (EVP_MAC_init(context_, key, secret.size(), params) != 1) return 0;
      secret_.assign(secret);
      keyed_ = true;
    } else if (EVP_MAC_init(context_, nullptr, 0, nullptr) != 1) {
      keyed_ = false;
      return 0;
    }
    std::size_t length = 0;
    if (EVP_MAC_update(context_, bytes, data.size()) != 1 ||
        EVP_MAC_final(context_, digest, &length, room) != 1) {
      keyed_ = false;
      return 0;
    }
    return length;
  }

 private:
  EVP_MAC* mac_ = nullptr;
  EVP_MAC_CTX* context_ = nullptr;
  std::string secret_;
  bool keyed_ = false;
};

// The tokens this thread derived last, under one secret. An agent posts dozens of hooks per
// turn for the same few sessions, and re-deriving the same token (the HMAC's reset copies
// its digest states) was a tenth of the reactor's own work per hook. A few entries, the
// oldest replaced: a caller naming made-up routes only replaces entries, never grows them.
class RecentTokens {
 public:
  const std::string* find(std::string_view secret, const base::Uuid& route) const {
    if (secret != secret_) return nullptr;
    for (const Entry& entry : entries_)
      if (entry.filled && entry.route == route) return &entry.token;
    return nullptr;
  }
  void remember(std::string_view secret, const base::Uuid& route, const std::string& token) {
    if (secret != secret_) {
      for (Entry& entry : entries_) entry.filled = false;
      secret_.assign(secret);
    }
    Entry& entry = entries_[next_];
    next_ = (next_ + 1) % entries_.size();
    entry = Entry{route, token, true};
  }

 private:
  struct Entry {
    base::Uuid route;
    std::string token;
    bool filled = false;
  };
  std::string secret_;
  std::array<Entry, 8> entries_{};
  std::size_t next_ = 0;
};

std::string derive(std::string_view runSecret, const base::Uuid& routeID) {
  const std::string route = routeID.lowerText();
  unsigned char digest[EVP_MAX_MD_SIZE];
  thread_local KeyedMac mac;
  std::size_t length = mac.sign(runSecret, route, digest, sizeof digest);
  if (length == 0) {
    unsigned int oneShot = 0;
    HMAC(EVP_sha256(), runSecret.data(), static_cast<int>(runSecret.size()),
         reinterpret_cast<const unsigned char*>(route.data()), route.size(), digest, &oneShot);
    length = oneShot;
  }
  return base::text::hexEncoded(std::string_view(reinterpret_cast<const char*>(digest), length));
}

}  // namespace

std::string forRoute(std::string_view runSecret, const base::Uuid& routeID) {
  thread_local RecentTokens recent;
  if (const std::string* known = recent.find(runSecret, routeID)) return *known;
  std::string token = derive(runSecret, routeID);
  // An empty token is OpenSSL's failure: derived again next time.
  if (!token.empty()) recent.remember(runSecret, routeID, token);
  return token;
}

bool matches(std::string_view expected, std::string_view given) {
  // An empty expected token is a derivation OpenSSL failed: nothing passes it, an empty
  // header least of all.
  if (expected.empty() || expected.size() != given.size()) return false;
  return CRYPTO_memcmp(expected.data(), given.data(), expected.size()) == 0;
}

}  // namespace varnel::core::HookToken
