#pragma once
// Url: the parts of an address that the app's window rules read. Not a full URL parser:
// scheme (lower-cased), host (lower-cased, brackets of an IPv6 address kept), port, path,
// query and fragment, split the way WebKit hands addresses over (already normalised).
//
//   parseUrl("http://127.0.0.1:7780/#pair=123456")
//     // scheme "http", host "127.0.0.1", port 7780, path "/", fragment "pair=123456"
//
// Threading contract: pure functions.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace varnel::desktop {

struct Url {
  std::string scheme;
  std::string host;
  std::optional<std::uint16_t> port;  // as written; see effectivePort
  std::string path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  // The written port, else 80 for http and 443 for https; nothing for other schemes.
  std::optional<std::uint16_t> effectivePort() const;
  // The address without its fragment.
  std::string withoutFragment() const;
};

// Nothing when there is no scheme or the port is not a number below 65536.
std::optional<Url> parseUrl(std::string_view text);

// Form-encoded pairs of a query ("+" as a blank, percent escapes decoded), in order.
std::vector<std::pair<std::string, std::string>> queryPairs(std::string_view query);

}  // namespace varnel::desktop
