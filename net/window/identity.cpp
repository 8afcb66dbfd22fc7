/*
 * Turns text from requests and settings into checked values, keeping no state between calls.
 * Splitting a peer path leans on the percent-decoder, which in turn uses the hex digit helper; the
 * other functions stand alone. Bad input comes back as an empty optional, false or a Korean
 * message, never as an exception of their own.
 */
#include "net/window/identity.h"

#include <arpa/inet.h>

#include <cctype>
#include <cstdint>

namespace varnel::net {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::string> unescapePath(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // Both digits must lie inside the text: "%4" stops here, while "%41" has size 3 and passes
    // with i = 0.
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = hexValue(text[i + 1]);
    const int low = hexValue(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    // "%4a" gives 4 * 16 + 10 = 74, "J". Output is not decoded again, so "%2541" becomes "%41".
    out.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return out;
}

std::string canonicalHeaderName(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    // toupper and tolower are undefined for negative values, which a plain char above 127 can be.
    const auto byte = static_cast<unsigned char>(c);
    c = static_cast<char>(upper ? std::toupper(byte) : std::tolower(byte));
    upper = c == '-';
  }
  return out;
}

std::string fillOne(std::string_view pattern, std::size_t& at, const std::string& value) {
  const std::size_t mark = pattern.find("{}", at);
  // `at` stays put, so a surplus value is dropped and fillText still appends the whole tail.
  if (mark == std::string_view::npos) return "";
  std::string out(pattern.substr(at, mark - at));
  out += value;
  // With "a{}b", mark is 1 and `at` becomes 3. The search resumes in the pattern, so a "{}" inside
  // a value stays literal.
  at = mark + 2;
  return out;
}

bool secretMatches(std::string_view presented, std::string_view secret) {
  if (secret.empty() || presented.size() != secret.size()) return false;
  unsigned char differences = 0;
  for (std::size_t i = 0; i < secret.size(); ++i) {
    // Differences gather over the full length, so timing does not show where the first wrong byte
    // is.
    differences |= static_cast<unsigned char>(presented[i] ^ secret[i]);
  }
  return differences == 0;
}

base::Result<std::pair<std::string, std::string>, std::string> splitPeerPath(
    std::string_view path) {
  constexpr std::string_view kPrefix = "/peer/";
  if (!path.starts_with(kPrefix)) return std::string("기기 ID가 없어요");
  std::string_view rest = path.substr(kPrefix.size());
  const std::size_t slash = rest.find('/');
  // Cut before decoding: in "/peer/a%2Fb/x" the escaped slash belongs to the id "a/b", and the
  // rest is "/x".
  const std::string_view escapedID = rest.substr(0, slash);
  const std::string remainder =
      slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  auto id = unescapePath(escapedID);
  if (!id || id->empty()) return std::string("기기 ID가 없어요");
  return std::pair<std::string, std::string>{std::move(*id), remainder};
}

base::Result<void, std::string> checkLoopback(std::string_view hostPort) {
  const std::string text(hostPort);
  // The last colon starts the port, as in "[::1]:80", whose host has colons too.
  const std::size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon + 1 == text.size()) {
    return "로컬 창구 주소가 이상해요: " + text;
  }
  std::string host = text.substr(0, colon);
  for (char c : text.substr(colon + 1)) {
    if (std::isdigit(static_cast<unsigned char>(c)) == 0)
      return "로컬 창구 주소가 이상해요: " + text;
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  if (host == "localhost") return {};
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    if ((ntohl(v4.s_addr) >> 24) == 127) return {};
    return "로컬 창구는 이 기기 안(127.0.0.1)에서만 열어요: " + text;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return {};
    return "로컬 창구는 이 기기 안(127.0.0.1)에서만 열어요: " + text;
  }
  // Names are not resolved: one other than "localhost" is refused even if it points to loopback.
  if (host.empty() || host.find(':') != std::string::npos)
    return "로컬 창구 주소가 이상해요: " + text;
  return "로컬 창구는 이 기기 안(127.0.0.1)에서만 열어요: " + text;
}

}  // namespace varnel::net
