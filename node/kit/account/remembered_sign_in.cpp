#include "node/kit/account/remembered_sign_in.h"

#include <ostream>

#include "base/text/case_mapping.h"

namespace varnel::kit {

namespace {

bool isLoopbackName(std::string_view lowerHost) {
  return lowerHost == "127.0.0.1" || lowerHost == "localhost" || lowerHost == "::1" ||
         lowerHost == "[::1]";
}

// An address in a printout: its origin only, since the rest may carry a token.
std::string shownOrigin(std::string_view address) {
  const auto origin = RememberedSignIn::origin(address);
  return origin ? origin->text() : "<redacted>";
}

}  // namespace

std::optional<AccountURL> RememberedSignIn::origin(std::string_view address) {
  const std::optional<AccountURL> url = AccountURL::parse(address);
  if (!url || !url->scheme || !url->host) return std::nullopt;
  const std::string lowerHost = base::text::asciiLowercased(*url->host);
  if (lowerHost.empty() || url->user) return std::nullopt;
  const std::string scheme = base::text::asciiLowercased(*url->scheme);
  if (scheme != "https" && !(scheme == "http" && isLoopbackName(lowerHost))) return std::nullopt;
  AccountURL out;
  out.scheme = scheme;
  out.host = url->host;
  out.port = url->port;
  return out;
}

std::ostream& operator<<(std::ostream& out, const RememberedSignIn& signIn) {
  return out << "RememberedSignIn{service: " << shownOrigin(signIn.service)
             << ", supabase: " << shownOrigin(signIn.supabase)
             << ", key: <redacted>, refresh: <redacted>, email: " << signIn.email << "}";
}

}  // namespace varnel::kit
