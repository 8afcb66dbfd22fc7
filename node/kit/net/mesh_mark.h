#pragma once
// MeshMark: this run's mesh secret, and what it says about an incoming request. varnel-net's
// local window hands the node what other PCs, the owner's browser channels and share guests
// send, stripped of every "X-Varnel-" header its sender wrote and marked anew with the secret
// the node gave it: "X-Varnel-Mesh" (with "-Peer-ID" and "-Peer-Name") for a peer,
// "X-Varnel-Guest" (with "-Guest-Account", "-Name", "-Email") for a share guest. Only the node
// and its own helper know the secret, so a process of this PC cannot pass for another PC: a
// mark that does not match is no mark at all.
//
//   MeshMark mark;                                     // 64 fresh lower-case hex digits
//   if (auto peer = mark.peer(request.headers)) ...    // header names in lower case
//   launchJoin(mark.secret());                         // handed to the helper on a pipe
//
// A header and the secret are compared by their SHA-256 digests in constant time, so the
// time does not tell how much of a forged mark was right; an empty secret matches nothing.
// The secret is never printed: `describe()` is "MeshMark(…)".
//
// Thread safety: immutable after construction; every member is safe from any thread.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "node/kit/client/client_connection.h"

namespace varnel::kit {

class MeshMark {
 public:
  using Headers = std::map<std::string, std::string>;

  static constexpr std::string_view header = "x-varnel-mesh";
  static constexpr std::string_view peerIDHeader = "x-varnel-peer-id";
  static constexpr std::string_view peerNameHeader = "x-varnel-peer-name";
  static constexpr std::string_view guestHeader = "x-varnel-guest";
  static constexpr std::string_view guestAccountHeader = "x-varnel-guest-account";
  static constexpr std::string_view guestNameHeader = "x-varnel-guest-name";
  static constexpr std::string_view guestEmailHeader = "x-varnel-guest-email";

  // A new secret from the system's secure random source.
  MeshMark();
  // A mark with a given secret (tests; an empty one matches nothing).
  explicit MeshMark(std::string secret) : secret_(std::move(secret)) {}

  // What the node hands `join` and sends on its own requests to the local window.
  const std::string& secret() const { return secret_; }
  std::string describe() const { return "MeshMark(…)"; }

  // The peer a request came from: a matching "x-varnel-mesh" and no "x-varnel-guest".
  std::optional<MeshPeer> peer(const Headers& headers) const;
  // A matching "x-varnel-guest".
  bool carriesGuest(const Headers& headers) const;
  // The share guest of a request carrying the guest mark and neither "x-varnel-mesh" nor
  // "x-varnel-peer-id", whose account is a UUID (given back in lower case); name and e-mail
  // are percent-decoded (a value that does not decode stays as sent).
  std::optional<ShareGuest> guest(const Headers& headers) const;

 private:
  bool matches(std::string_view presented) const;

  std::string secret_;
};

}  // namespace varnel::kit
