#pragma once
// Relay certificates: what the hosted service signs, and how every party of the relay
// reads and checks it. The text form is
//
//   base64url(JSON record) "." base64url(Ed25519 signature over the first part's characters)
//
// and the record says whose it is (`sub`), what it is for (`typ`: "node", "browser",
// "share"), which X25519 key it vouches for (`key`) and until when (`exp`). This code never
// issues certificates; it checks them against the service's public key.
//
//   auto cert = verifyBrowser(text, serviceKey, nowSeconds);
//   if (cert.isError() && cert.error().is(RelayErrorKind::CertExpired)) ...
//
// Every format, signature and type failure wraps `CertInvalid` ("인증서가 올바르지 않아요:
// <step>"); an expiry is `CertExpired` itself. Times are whole seconds since 1970; a
// certificate is expired from the second `exp` on, without allowance for clock skew.
//
// Thread safety: pure functions.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "net/relay/primitives.h"
#include "net/relay/relay_error.h"

namespace varnel::net {

using UnixSeconds = std::int64_t;

struct Cert {
  std::int64_t v = 0;
  std::string typ;
  std::string sub;
  std::string owner;
  std::string node;
  std::string name;
  std::string email;
  std::string os;
  std::string key;
  std::int64_t iat = 0;
  std::int64_t exp = 0;  // 0: none
  // Filled when read, never written: the trimmed text and the decoded `key`.
  std::string raw;
  Key32 publicKey{};
};

// Base64url without padding; trailing "=" are removed first, so padded text reads too.
std::optional<std::string> decodeBase64Url(std::string_view text);
std::string encodeBase64Url(std::string_view bytes);

// The service's Ed25519 public key from its text (43 characters of base64url, blanks
// around ignored). Fails with "서비스 공개 키가 이상해요 (base64url 32바이트)".
RelayResult<Key32> parseServiceKey(std::string_view text);

// Reads and checks the signature of a certificate text of any type.
RelayResult<Cert> parseCert(std::string_view text, const Key32& serviceKey);
// A node certificate (no time checked).
RelayResult<Cert> verifyNode(std::string_view text, const Key32& serviceKey);
// A browser certificate valid at `now`.
RelayResult<Cert> verifyBrowser(std::string_view text, const Key32& serviceKey, UnixSeconds now);
// A share pass valid at `now`.
RelayResult<Cert> verifyShare(std::string_view text, const Key32& serviceKey, UnixSeconds now);

// Whether an expiry (0: none) has come at `now`.
inline bool isExpiredAt(std::int64_t exp, UnixSeconds now) { return exp != 0 && now >= exp; }

// The current wall-clock second.
UnixSeconds currentUnixSeconds();

}  // namespace varnel::net
