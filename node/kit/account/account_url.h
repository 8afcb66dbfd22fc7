#pragma once
// AccountURL: a URL reference split into its parts, as the hosted service's client reads the
// addresses it is given (the remembered sign-in's, a hand-off link, a control server's) and
// builds the ones it sends to.
//
//   auto url = AccountURL::parse("https://Svc.Example:8443/a?b=1");
//   url->host;      // "Svc.Example": the host as written
//   url->text();    // the same text back
//
// Parsing is strict about characters (no space, control character or backslash anywhere)
// and ports (digits, at most 65535), and lenient about the rest, like a URL reference: no
// scheme or no authority is a relative reference, still parsed.
//
// Thread safety: plain values and pure functions; safe from any thread.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace varnel::kit {

struct AccountURL {
  std::optional<std::string> scheme;  // as written
  std::optional<std::string> user;    // what stands before "@" (user name and password)
  std::optional<std::string> host;    // as written; an IPv6 address keeps its brackets
  std::optional<int> port;
  std::string path;                  // as written (percent-encoded)
  std::optional<std::string> query;  // encoded, without "?"
  std::optional<std::string> fragment;

  // Nothing when the text holds a space, a control character or a backslash, when a port is
  // empty, not digits or above 65535, or when an IPv6 host lacks its "]".
  static std::optional<AccountURL> parse(std::string_view text);

  // scheme ":" ["//" [user "@"] host [":" port]] path ["?" query] ["#" fragment]
  std::string text() const;

  bool operator==(const AccountURL&) const = default;
};

// Percent-encoding with the unreserved set of URIs kept (letters, digits, "-", ".", "_", "~").
std::string accountPercentEncoded(std::string_view text);
// The percent-decoded bytes; nothing for a "%" not followed by two hexadecimal digits.
std::optional<std::string> accountPercentDecoded(std::string_view text);
// "name=value" pairs joined with "&", both sides percent-encoded, in the given order.
std::string accountQuery(const std::vector<std::pair<std::string, std::string>>& items);

}  // namespace varnel::kit
