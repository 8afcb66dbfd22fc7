#pragma once
// Invite: the one text that carries everything a new device needs to join a user's device
// network: the coordination server's address, optionally its address on the control PC's
// own network, the one-use joining key, and the fingerprint of the control server's identity
// key, so the joining device can tell the real control server from a machine in the middle.
//
//   Invite invite{.controlURL = "http://198.51.100.1:8443", .authKey = "k1", .serverKey = "fp"};
//   std::string code = invite.code();   // "varnel1.eyJ1Ijoi..."
//   auto back = Invite::parse(code);    // Result<Invite, std::string>: the Korean error text
//
// The code is "varnel1." and the base64url (no padding) of {"u", "l", "k", "f"} written in
// that order without white space; "l" and "f" are left out when empty. Parsers ignore
// members they do not name, so a code without "f" still parses (its device then cannot
// check the server and enrollment refuses it).
//
// Thread safety: plain values and pure functions.

#include <string>
#include <string_view>

#include "base/result.h"

namespace varnel::net {

struct Invite {
  std::string controlURL;  // "u", required
  std::string localURL;    // "l", left out when empty
  std::string authKey;     // "k", required: a run-time secret; never logged
  std::string serverKey;   // "f": fingerprint of the control server's identity key

  std::string code() const;
  // The invite of a code, or one of the two Korean errors below.
  static base::Result<Invite, std::string> parse(std::string_view text);

  static constexpr std::string_view kPrefix = "varnel1.";
  static constexpr std::string_view kNotAnInvite = "Varnel 초대 코드가 아니에요";
  static constexpr std::string_view kBroken = "초대 코드가 깨졌어요";

  bool operator==(const Invite&) const = default;
};

}  // namespace varnel::net
