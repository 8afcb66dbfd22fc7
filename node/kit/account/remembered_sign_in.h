#pragma once
// RememberedSignIn: the one sign-in a node keeps across restarts: the two base addresses of
// the hosted service, the sign-in service's publishable key, the current refresh token and
// the account's e-mail address. Its file and when it changes belong to the device-network
// supervisor; here is the record and the base-address rule every call of the hosted service
// goes through.
//
//   RememberedSignIn::origin("https://Api.Example:8443/x?y")->text()  // "https://Api.Example:8443"
//   RememberedSignIn::origin("http://10.0.0.2")                       // nothing: http off loopback
//
// Secrets: `key` and `refresh` never appear in operator<< (test output and logs).
//
// Thread safety: plain values and pure functions; safe from any thread.

#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "node/kit/account/account_url.h"

namespace varnel::kit {

struct RememberedSignIn {
  std::string service{};   // base address of the service's app API
  std::string supabase{};  // base address of the sign-in service
  std::string key{};       // the sign-in service's publishable key (secret)
  std::string refresh{};   // the current refresh token (secret)
  std::string email{};

  // The origin of a base address: the lower-case scheme, the host exactly as written and
  // the port when one is given (path, query and fragment dropped). Nothing when the text does
  // not parse, has no scheme or an empty host, carries a user name or password, or is not
  // "https" (or "http" to 127.0.0.1, localhost, ::1 or [::1], host compared in lower case).
  static std::optional<AccountURL> origin(std::string_view address);

  bool operator==(const RememberedSignIn&) const = default;
};

// "RememberedSignIn{service: …, supabase: …, key: <redacted>, refresh: <redacted>, email: …}",
// the addresses as their origins only.
std::ostream& operator<<(std::ostream& out, const RememberedSignIn& signIn);

}  // namespace varnel::kit
