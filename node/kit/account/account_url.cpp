/*
 * Splits a URL reference into its parts and joins them again, with percent-encoding helpers for
 * building queries. Parsing cuts the text from the outside in: fragment, query, scheme, authority,
 * and what is left is the path. The parts stay encoded as they were written, so a caller that sets
 * a query encodes it first, as accountQuery does. An absent part and an empty one are kept apart,
 * which lets text() put back a bare "?" or "#".
 */
#include "node/kit/account/account_url.h"

#include <cctype>
#include <charconv>

namespace varnel::kit {

namespace {

// The casts to unsigned char matter: the cctype functions are undefined for negative values, which
// a byte above 0x7F can be as plain char.
bool isURLSchemeText(std::string_view scheme) {
  if (scheme.empty() || !std::isalpha(static_cast<unsigned char>(scheme.front()))) return false;
  for (const unsigned char c : scheme) {
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

bool hasForbiddenCharacter(std::string_view text) {
  for (const unsigned char c : text) {
    // The first test covers the space and the control characters below it. Bytes from 0x80 up
    // pass, so raw UTF-8 is accepted.
    if (c <= ' ' || c == 0x7F || c == '\\') return true;
  }
  return false;
}

}  // namespace

std::optional<AccountURL> AccountURL::parse(std::string_view text) {
  if (hasForbiddenCharacter(text)) return std::nullopt;
  AccountURL url;
  std::string_view rest = text;
  // The fragment goes first because a "?" after "#" belongs to it: "a#b?c" has the fragment "b?c"
  // and no query.
  if (const std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
    url.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  if (const std::size_t question = rest.find('?'); question != std::string_view::npos) {
    url.query = std::string(rest.substr(question + 1));
    rest = rest.substr(0, question);
  }
  // A scheme ends at the first ":" that comes before any "/".
  if (const std::size_t colon = rest.find(':'); colon != std::string_view::npos) {
    const std::string_view scheme = rest.substr(0, colon);
    // A colon behind a slash is part of the path, so "/a:b" has no scheme, while "svc:8443/a"
    // reads as scheme "svc" and path "8443/a".
    if (scheme.find('/') == std::string_view::npos) {
      if (!isURLSchemeText(scheme)) return std::nullopt;
      url.scheme = std::string(scheme);
      rest = rest.substr(colon + 1);
    }
  }
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    const std::size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    // The last "@" divides, so "a@b@h" gives user "a@b" and host "h".
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
      url.user = std::string(authority.substr(0, at));
      authority = authority.substr(at + 1);
    }
    std::string_view host = authority;
    std::optional<std::string_view> port;
    // The colons inside the brackets are no port separator, so the port is looked for after "]":
    // "[::1]:80" gives host "[::1]" and port "80".
    if (host.starts_with('[')) {
      const std::size_t close = host.find(']');
      if (close == std::string_view::npos) return std::nullopt;
      const std::string_view after = host.substr(close + 1);
      host = host.substr(0, close + 1);
      if (!after.empty()) {
        if (after.front() != ':') return std::nullopt;
        port = after.substr(1);
      }
    } else if (const std::size_t colon = host.rfind(':'); colon != std::string_view::npos) {
      port = host.substr(colon + 1);
      host = host.substr(0, colon);
    }
    if (port) {
      int value = 0;
      // from_chars stops at the first character it can't use, so the end is compared too: "80x"
      // would otherwise pass as 80. It also reads a minus sign, hence the lower bound.
      const auto [end, error] = std::from_chars(port->data(), port->data() + port->size(), value);
      if (port->empty() || error != std::errc() || end != port->data() + port->size() ||
          value < 0 || value > 65535) {
        return std::nullopt;
      }
      url.port = value;
    }
    url.host = std::string(host);
  }
  url.path = std::string(rest);
  return url;
}

std::string AccountURL::text() const {
  std::string out;
  if (scheme) out += *scheme + ":";
  if (host) {
    out += "//";
    // User and port are written only along with a host, since they have no place in the text
    // without one.
    if (user) out += *user + "@";
    out += *host;
    if (port) out += ":" + std::to_string(*port);
  }
  out += path;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

std::string accountPercentEncoded(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // High half first: "+" is 0x2B, so 2 and 11 pick "2" and "B" for "%2B".
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::optional<std::string> accountPercentDecoded(std::string_view text) {
  const auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // Both digits must lie inside the text: "%2B" has size 3 and passes at index 0, "%2" has size
    // 2 and fails. A "+" is copied as it is, not turned into a space.
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = digit(text[i + 1]);
    const int low = digit(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return out;
}

std::string accountQuery(const std::vector<std::pair<std::string, std::string>>& items) {
  std::string out;
  for (const auto& [name, value] : items) {
    // Each pair adds at least its "=", so the text is empty only before the first pair, even when
    // names and values are empty.
    if (!out.empty()) out += '&';
    out += accountPercentEncoded(name) + "=" + accountPercentEncoded(value);
  }
  return out;
}

}  // namespace varnel::kit
