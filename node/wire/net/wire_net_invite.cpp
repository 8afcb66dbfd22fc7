#include "node/wire/net/wire_net_invite.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <ostream>

#include "base/json/record_coding.h"
#include "base/text/case_mapping.h"
#include "base/text/character_properties.h"
#include "base/text/grapheme.h"
#include "base/text/utf8.h"

namespace varnel::wire {

using base::CodingOptions;
using base::maybe;
using base::need;
using base::WireJSON;

namespace {

bool isSchemeText(std::string_view scheme) {
  if (scheme.empty() || !std::isalpha(static_cast<unsigned char>(scheme.front()))) return false;
  return std::all_of(scheme.begin(), scheme.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '+' || c == '-' || c == '.';
  });
}

bool isLoopbackHost(std::string_view host) {
  return host == "127.0.0.1" || host == "localhost" || host == "::1" || host == "[::1]";
}

// Non-empty, at most 4096 characters, no white space or line break.
bool isCleanToken(const std::optional<std::string>& token) {
  if (!token || token->empty()) return false;
  for (const base::text::Scalar scalar : base::text::Utf8Scalars(*token)) {
    if (base::text::isWhitespace(scalar.value)) return false;
  }
  return base::text::graphemeCount(*token) <= 4096;
}

std::string redactedOrNone(const std::optional<std::string>& secret) {
  return secret ? std::string(kRedacted) : "none";
}

// A service address as the text forms show it: its origin only. A client may hand
// over an address with a user name and password or a token in its query; none of
// that reaches a log. An address that is no origin is not shown at all.
std::string shownAddress(std::string_view address) {
  return WireAccountSession::origin(address).value_or(std::string(kRedacted));
}

}  // namespace

std::optional<std::string> WireAccountSession::origin(std::string_view address) {
  const std::size_t schemeEnd = address.find("://");
  if (schemeEnd == std::string_view::npos) return std::nullopt;
  const std::string_view schemeText = address.substr(0, schemeEnd);
  if (!isSchemeText(schemeText)) return std::nullopt;
  const std::string scheme = base::text::asciiLowercased(schemeText);

  std::string_view authority = address.substr(schemeEnd + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos) return std::nullopt;  // user or password

  std::string_view host = authority;
  std::string_view port;
  if (host.starts_with('[')) {
    const std::size_t close = host.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view rest = host.substr(close + 1);
    host = host.substr(0, close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port = rest.substr(1);
      if (port.empty()) return std::nullopt;
    }
  } else if (const std::size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
    if (port.empty()) return std::nullopt;
  }
  if (host.empty() || host == "[]") return std::nullopt;
  for (const unsigned char c : host) {
    if (c <= ' ' || c == 0x7F || c == '\\') return std::nullopt;
  }
  if (!port.empty()) {
    unsigned value = 0;
    const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (error != std::errc() || end != port.data() + port.size() || value > 65535) {
      return std::nullopt;
    }
  }

  const std::string lowerHost = base::text::asciiLowercased(host);
  if (scheme != "https" && !(scheme == "http" && isLoopbackHost(lowerHost))) return std::nullopt;
  std::string out = scheme + "://" + lowerHost;
  if (!port.empty()) out += ":" + std::string(port);
  return out;
}

bool WireAccountSession::isWellFormed() const {
  if (!origin(service) || !origin(supabase)) return false;
  if (key.empty() || key.size() > 512) return false;
  if (!std::all_of(key.begin(), key.end(), [](char c) { return c >= 0x21 && c <= 0x7E; })) {
    return false;
  }
  return isCleanToken(refresh) || isCleanToken(code);
}

std::string WireNetInvite::description() const {
  return "WireNetInvite{code: " + std::string(kRedacted) + ", expiresAt: " + expiresAt + "}";
}

std::string WireAccountSession::description() const {
  return "WireAccountSession{service: " + shownAddress(service) +
         ", supabase: " + shownAddress(supabase) + ", key: " + std::string(kRedacted) +
         ", refresh: " + redactedOrNone(refresh) + ", code: " + redactedOrNone(code) + "}";
}

std::ostream& operator<<(std::ostream& out, const WireNetInvite& invite) {
  return out << invite.description();
}

std::ostream& operator<<(std::ostream& out, const WireAccountSession& session) {
  return out << session.description();
}

namespace {

const auto kInviteFields = base::recordFields<WireNetInvite>(
    need("code", &WireNetInvite::code), need("expiresAt", &WireNetInvite::expiresAt));

const auto kSessionFields = base::recordFields<WireAccountSession>(
    need("service", &WireAccountSession::service), need("supabase", &WireAccountSession::supabase),
    need("key", &WireAccountSession::key), maybe("refresh", &WireAccountSession::refresh),
    maybe("code", &WireAccountSession::code));

}  // namespace

void wireDecode(const WireJSON& v, const CodingOptions& o, WireNetInvite& out) {
  kInviteFields.decode(v, o, out);
}
WireJSON wireEncode(const WireNetInvite& r, const CodingOptions& o) {
  return kInviteFields.encode(r, o);
}
void wireDecode(const WireJSON& v, const CodingOptions& o, WireAccountSession& out) {
  kSessionFields.decode(v, o, out);
}
WireJSON wireEncode(const WireAccountSession& r, const CodingOptions& o) {
  return kSessionFields.encode(r, o);
}

}  // namespace varnel::wire
