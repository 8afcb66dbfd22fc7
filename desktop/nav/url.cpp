/*
 * Cuts an address into its parts with views over the text, copying each part into a Url, and can
 * put the parts together again without the fragment. Percent escapes stay as written in a Url;
 * queryPairs decodes them only after splitting, so an escaped "&" or "=" stays inside its name or
 * value.
 */
#include "desktop/nav/url.h"

#include <charconv>

namespace varnel::desktop {
namespace {

std::string lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string formDecoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && hexDigit(text[i + 1]) >= 0 &&
               hexDigit(text[i + 2]) >= 0) {
      // "%41" gives "A" (4 * 16 + 1 = 65); a percent sign without two hex digits after it, as in
      // "%4" or "%zz", is copied as it stands.
      out += static_cast<char>(hexDigit(text[i + 1]) * 16 + hexDigit(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace

std::optional<std::uint16_t> Url::effectivePort() const {
  // Tests that a port was written, not its value, so a written 0 is returned as 0.
  if (port) return port;
  if (scheme == "http") return 80;
  if (scheme == "https") return 443;
  return std::nullopt;
}

std::string Url::withoutFragment() const {
  std::string out = scheme + ":";
  // With neither host nor port no "//" is added, so "about:blank" comes back unchanged.
  if (!host.empty() || port) {
    out += "//" + host;
    if (port) out += ":" + std::to_string(*port);
  }
  out += path;
  if (query) out += "?" + *query;
  return out;
}

std::optional<Url> parseUrl(std::string_view text) {
  Url url;
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  for (char c : text.substr(0, colon))
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
          c == '-' || c == '.'))
      return std::nullopt;
  url.scheme = lowered(text.substr(0, colon));
  std::string_view rest = text.substr(colon + 1);
  // The fragment is cut before the query because a "?" after "#" belongs to it: "x:/a#b?c" has the
  // fragment "b?c" and no query.
  if (const std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
    url.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  if (const std::size_t question = rest.find('?'); question != std::string_view::npos) {
    url.query = std::string(rest.substr(question + 1));
    rest = rest.substr(0, question);
  }
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    const std::size_t slash = rest.find('/');
    // Without a slash the authority takes all that is left and the path ends up empty.
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    // User info is dropped before the port is looked for, so the colon in "u:p@h" is not read as a
    // port separator.
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos)
      authority.remove_prefix(at + 1);
    std::size_t portColon = std::string_view::npos;
    // Colons inside brackets belong to the address: "[::1]:80" gives host "[::1]" and port 80.
    // After the bracket only a colon may follow.
    if (authority.starts_with("[")) {
      const std::size_t close = authority.find(']');
      if (close == std::string_view::npos) return std::nullopt;
      if (close + 1 < authority.size()) {
        if (authority[close + 1] != ':') return std::nullopt;
        portColon = close + 1;
      }
    } else {
      portColon = authority.rfind(':');
    }
    std::string_view host = authority.substr(0, portColon);
    if (portColon != std::string_view::npos) {
      std::string_view digits = authority.substr(portColon + 1);
      // A colon with nothing after it is accepted and leaves the port unset.
      if (!digits.empty()) {
        unsigned value = 0;
        auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
        // The end check refuses trailing characters as in "80x"; from_chars itself reports a
        // number too large for unsigned.
        if (error != std::errc() || end != digits.data() + digits.size() || value > 65535)
          return std::nullopt;
        url.port = static_cast<std::uint16_t>(value);
      }
    }
    url.host = lowered(host);
  }
  url.path = std::string(rest);
  return url;
}

std::vector<std::pair<std::string, std::string>> queryPairs(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (part.empty()) continue;
    // Only the first "=" splits, so "a=b=c" gives "a" and "b=c"; a part without one becomes a name
    // with an empty value.
    const std::size_t equals = part.find('=');
    out.emplace_back(
        formDecoded(part.substr(0, equals)),
        equals == std::string_view::npos ? std::string() : formDecoded(part.substr(equals + 1)));
  }
  return out;
}

}  // namespace varnel::desktop
