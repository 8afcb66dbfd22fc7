#pragma once
// The identity headers that mark every request entering this PC's node through varnel-net:
// from another PC of the device network (the local window), from the owner's browser or a
// share guest (the relay channel's forwarder). One set of rules for both doors.
//
//   stripVarnelHeaders(headers);                         // nothing a caller sent survives
//   markFromMesh(headers, secret, "42", "office-pc");    // x-varnel-mesh, -peer-id, -peer-name
//   markGuest(headers, secret, {"acct", "손님", "a@x.kr"});
//
// Header maps hold lower-case names (as the HTTP server gives them).
//
// Thread safety: pure functions.

#include <map>
#include <string>
#include <string_view>

namespace varnel::net {

using HeaderMap = std::map<std::string, std::string>;

// Who a request from another PC comes from.
struct PeerIdentity {
  std::string id;
  std::string name;
  // The public half of the PC's window key (base64url), as the node list carries it; empty
  // when the PC registered none.
  std::string windowKey;
  bool operator==(const PeerIdentity&) const = default;
};

// The holder of a share certificate.
struct GuestIdentity {
  std::string account;
  std::string name;
  std::string email;
  bool operator==(const GuestIdentity&) const = default;
};

// Removes every header whose lower-cased name begins with "x-varnel-".
void stripVarnelHeaders(HeaderMap& headers);
// Strips, then sets x-varnel-mesh, x-varnel-peer-id and x-varnel-peer-name.
void markFromMesh(HeaderMap& headers, const std::string& secret, const std::string& peerID,
                  const std::string& peerName);
// Strips, then sets x-varnel-guest and the guest's account (lower case), name and e-mail
// (both percent-encoded as path segments).
void markGuest(HeaderMap& headers, const std::string& secret, const GuestIdentity& guest);
// The text without characters below U+0020 and without U+007F.
std::string headerSafe(std::string_view text);
// Percent-encoding as a URL path segment: letters, digits and - _ . ~ $ & + : = @ stay.
std::string escapePathSegment(std::string_view text);

}  // namespace varnel::net
