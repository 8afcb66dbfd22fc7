/*
 * Turns certificate text into a checked Cert. parseCert does the work common to the types: it
 * splits the text, verifies the signature, and only then decodes the record and checks its
 * version, account and key. The verify functions run it first and add the rules of their type,
 * with expiry last, so CertExpired means that the other checks have passed. The first failing step
 * ends the check and names itself in the error.
 */
#include "net/relay/cert.h"

#include <chrono>

#include "base/base64.h"
#include "base/json/wire_json.h"

namespace varnel::net {
namespace {

// The result is a view into the caller's text, so it lives no longer than that text.
std::string_view trimBlanks(std::string_view text) {
  const auto isBlank = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
  return text;
}

RelayError certInvalid(std::string_view step) {
  return RelayError::wrap(RelayErrorKind::CertInvalid, step);
}

// A string member: absent or null reads as empty; another type fails.
bool readString(const base::WireJSON& record, std::string_view key, std::string& out) {
  const base::WireJSON* value = record[key];
  if (value == nullptr || value->isNull()) return true;
  const std::string* text = value->stringValue();
  if (text == nullptr) return false;
  out = *text;
  return true;
}

// Absent or null leaves `out` as it was, so a missing `exp` stays at the 0 it has in Cert. A
// number that integerValue cannot give as an integer fails.
bool readInteger(const base::WireJSON& record, std::string_view key, std::int64_t& out) {
  const base::WireJSON* value = record[key];
  if (value == nullptr || value->isNull()) return true;
  if (!value->isNumber()) return false;
  const std::optional<std::int64_t> integer = value->integerValue();
  if (!integer) return false;
  out = *integer;
  return true;
}

std::optional<Cert> readCertRecord(std::string_view json) {
  auto parsed = base::WireJSON::parse(json);
  if (parsed.isError() || !parsed.value().isObject()) return std::nullopt;
  const base::WireJSON& record = parsed.value();
  Cert cert;
  // Stops at the first member of a wrong type; the half-filled Cert is then dropped.
  const bool ok = readInteger(record, "v", cert.v) && readString(record, "typ", cert.typ) &&
                  readString(record, "sub", cert.sub) && readString(record, "owner", cert.owner) &&
                  readString(record, "node", cert.node) && readString(record, "name", cert.name) &&
                  readString(record, "email", cert.email) && readString(record, "os", cert.os) &&
                  readString(record, "key", cert.key) && readInteger(record, "iat", cert.iat) &&
                  readInteger(record, "exp", cert.exp);
  if (!ok) return std::nullopt;
  return cert;
}

RelayResult<Cert> checkExpiry(Cert cert, UnixSeconds now) {
  // Must come before isExpiredAt, which takes 0 as "no expiry" and would let such a certificate
  // pass at any time.
  if (cert.exp == 0) return certInvalid("기한이 없어요");
  if (isExpiredAt(cert.exp, now)) return RelayError::of(RelayErrorKind::CertExpired);
  return cert;
}

}  // namespace

std::optional<std::string> decodeBase64Url(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  return base::base64UrlDecode(text);
}

std::string encodeBase64Url(std::string_view bytes) { return base::base64UrlEncode(bytes); }

RelayResult<Key32> parseServiceKey(std::string_view text) {
  const std::optional<std::string> bytes = decodeBase64Url(trimBlanks(text));
  std::optional<Key32> key = bytes ? key32FromBytes(*bytes) : std::nullopt;
  if (!key) return RelayError::other("서비스 공개 키가 이상해요 (base64url 32바이트)");
  return *key;
}

RelayResult<Cert> parseCert(std::string_view text, const Key32& serviceKey) {
  const std::string_view trimmed = trimBlanks(text);
  const std::size_t dot = trimmed.find('.');
  // Exactly one dot, and not in first place: "a.b" passes, ".b" and "a.b.c" do not. An empty
  // second part gets through here and fails at the signature's length.
  if (dot == std::string_view::npos || dot == 0 ||
      trimmed.find('.', dot + 1) != std::string_view::npos) {
    return certInvalid("모양이 달라요");
  }
  const std::string_view payload = trimmed.substr(0, dot);
  const std::optional<std::string> signature = decodeBase64Url(trimmed.substr(dot + 1));
  // An Ed25519 signature is 64 bytes long.
  if (!signature || signature->size() != 64) return certInvalid("서명을 읽지 못했어요");
  // The signature covers the payload's characters, checked before anything is decoded.
  if (!ed25519Verify(serviceKey, payload, *signature)) return certInvalid("서명이 맞지 않아요");
  const std::optional<std::string> json = decodeBase64Url(payload);
  std::optional<Cert> cert = json ? readCertRecord(*json) : std::nullopt;
  if (!cert) return certInvalid("내용을 읽지 못했어요");
  // A record without `v` reads as 0 and is refused here too.
  if (cert->v != 1) return certInvalid("판 " + std::to_string(cert->v) + "은 몰라요");
  if (cert->sub.empty()) return certInvalid("계정이 없어요");
  const std::optional<std::string> keyBytes = decodeBase64Url(cert->key);
  const std::optional<Key32> key = keyBytes ? key32FromBytes(*keyBytes) : std::nullopt;
  if (!key) return certInvalid("공개 키가 이상해요");
  // A copy, because `trimmed` points into the caller's text while the Cert may outlive it.
  cert->raw = std::string(trimmed);
  cert->publicKey = *key;
  return std::move(*cert);
}

RelayResult<Cert> verifyNode(std::string_view text, const Key32& serviceKey) {
  // Node certificates may lack `exp`, and one that is set is not looked at here.
  Cert cert = TRY(parseCert(text, serviceKey));
  if (cert.typ != "node") return certInvalid("노드 인증서가 아니에요");
  if (cert.node.empty()) return certInvalid("노드 ID가 없어요");
  return cert;
}

RelayResult<Cert> verifyBrowser(std::string_view text, const Key32& serviceKey, UnixSeconds now) {
  Cert cert = TRY(parseCert(text, serviceKey));
  if (cert.typ != "browser") return certInvalid("브라우저 인증서가 아니에요");
  return checkExpiry(std::move(cert), now);
}

RelayResult<Cert> verifyShare(std::string_view text, const Key32& serviceKey, UnixSeconds now) {
  Cert cert = TRY(parseCert(text, serviceKey));
  if (cert.typ != "share") return certInvalid("공유 통행증이 아니에요");
  // A pass goes from one account to another: with `sub` "g", an `owner` "g" is refused as if the
  // owner were missing.
  if (cert.owner.empty() || cert.node.empty() || cert.owner == cert.sub) {
    return certInvalid("공유한 사람이나 노드가 없어요");
  }
  return checkExpiry(std::move(cert), now);
}

UnixSeconds currentUnixSeconds() {
  // `exp` is a calendar time, so this takes the system clock; it can jump when the clock is set.
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace varnel::net
