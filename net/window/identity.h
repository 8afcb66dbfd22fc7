#pragma once
// The pure helpers of the local window's paths and addresses; the identity headers that
// mark every request entering this PC are net/relay/identity_marks.h's, included here.
//
//   stripVarnelHeaders(headers);                         // nothing a caller sent survives
//   markFromMesh(headers, secret, "42", "office-pc");    // X-Varnel-Mesh, -Peer-Id, -Peer-Name
//   auto [id, rest] = splitPeerPath("/peer/a%62c/x%2Fy").value();   // "abc", "/x%2Fy"
//
// Header maps hold lower-case names (as the HTTP server gives them); `canonicalHeaderName`
// gives the capitalisation they travel in.
//
// Thread safety: pure functions.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/result.h"
#include "net/relay/identity_marks.h"

namespace varnel::net {

// "%41" → "A"; nothing for a malformed escape.
std::optional<std::string> unescapePath(std::string_view text);
// "x-varnel-peer-id" → "X-Varnel-Peer-Id".
std::string canonicalHeaderName(std::string_view name);
// `pattern` with each "{}" replaced by the next argument (texts as they are, integers in
// decimal).
std::string fillOne(std::string_view pattern, std::size_t& at, const std::string& value);
inline std::string textOf(const std::string& value) { return value; }
inline std::string textOf(std::string_view value) { return std::string(value); }
inline std::string textOf(const char* value) { return value; }
template <class T>
requires std::is_integral_v<T> std::string textOf(T value) { return std::to_string(value); }
template <class... Args>
std::string fillText(std::string_view pattern, const Args&... args) {
  std::string out;
  std::size_t at = 0;
  ((out += fillOne(pattern, at, textOf(args))), ...);
  out += pattern.substr(at);
  return out;
}

// Constant-time equality of a presented secret with the window's (an empty secret never
// matches).
bool secretMatches(std::string_view presented, std::string_view secret);

// "/peer/<escaped id>/<rest>" → the decoded id and "/" + rest still escaped (the query, if
// any, is not part of the path given).
base::Result<std::pair<std::string, std::string>, std::string> splitPeerPath(std::string_view path);
// No error for "localhost" or a loopback IP with a port; else the Korean reason.
base::Result<void, std::string> checkLoopback(std::string_view hostPort);

}  // namespace varnel::net
