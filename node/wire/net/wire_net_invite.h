#pragma once
// Two records of the device network and the hosted account:
//
//   WireNetInvite       a one-time invite with which another PC joins this PC's
//                       device network ("netInvite"); also the exact JSON line the
//                       network helper's invite command prints
//   WireAccountSession  a hosted-account sign-in a client hands to the node with
//                       "net.login" / "net.login.local" or the admin log-in route,
//                       so the node can remember and renew it
//
// Both carry credentials: their text forms (description(), operator<<) never show
// the invite code, the key, the refresh token or the one-time code, so a log line
// or a test failure cannot leak them. Write records to logs only through these.
//
//   LOG << session;   // WireAccountSession{service: https://app.example, ..., key: <redacted>,
//   ...}
//
// Thread safety: plain values and pure functions; safe from any thread.

#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/coding.h"

namespace varnel::wire {

// What the text forms print in place of a secret.
inline constexpr std::string_view kRedacted = "<redacted>";

struct WireNetInvite {
  std::string code{};       // as the helper printed it; begins "varnel1.", the rest opaque
  std::string expiresAt{};  // RFC 3339 UTC text, kept as text

  // "WireNetInvite{code: <redacted>, expiresAt: ...}".
  std::string description() const;

  bool operator==(const WireNetInvite&) const = default;
};

struct WireAccountSession {
  // Logged at ERROR when a handed-over sign-in fails the rules below.
  static constexpr std::string_view kMalformedLog =
      "화면이 맡긴 로그인의 모양이 틀려 기억하지 않아요";

  std::string service{};                 // origin of the hosted service's app API
  std::string supabase{};                // origin of the hosted sign-in service
  std::string key{};                     // the sign-in service's publishable API key (secret)
  std::optional<std::string> refresh{};  // a refresh token of the signed-in user (secret)
  std::optional<std::string> code{};     // a one-time sign-in code (secret)

  // The origin of an address: lower-case scheme, "://", lower-case host and
  // ":port" when given; path, query and fragment are dropped. Nothing when the
  // address has no scheme or host, carries a user name or password, has a port
  // that is not a number up to 65535, or is not "https" (or "http" to
  // 127.0.0.1, localhost or ::1).
  static std::optional<std::string> origin(std::string_view address);

  // The rules a sign-in must meet before the node remembers it: `service` and
  // `supabase` are origins (see origin()); `key` is 1 to 512 printable ASCII
  // characters other than space; at least one of `refresh` and `code` is
  // non-empty, at most 4096 characters and free of white space.
  bool isWellFormed() const;

  // Service addresses as their origins (<redacted> when they are none, since such
  // an address may carry a password or token); key, refresh and code as
  // <redacted> (or "none").
  std::string description() const;

  bool operator==(const WireAccountSession&) const = default;
};

std::ostream& operator<<(std::ostream& out, const WireNetInvite& invite);
std::ostream& operator<<(std::ostream& out, const WireAccountSession& session);

void wireDecode(const base::WireJSON&, const base::CodingOptions&, WireNetInvite&);
base::WireJSON wireEncode(const WireNetInvite&, const base::CodingOptions&);
void wireDecode(const base::WireJSON&, const base::CodingOptions&, WireAccountSession&);
base::WireJSON wireEncode(const WireAccountSession&, const base::CodingOptions&);

}  // namespace varnel::wire
