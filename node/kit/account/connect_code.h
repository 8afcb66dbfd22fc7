#pragma once
// ConnectCode: the text that carries what a PC needs to log in to the owner's account and
// join its device network: the account, the invite, the network's name, optionally the web
// access certificate and a one-time sign-in code, or instead the mark of a local-only login.
// Also the address of the hosted service's page that connects a device to the account.
//
//   auto login = ConnectCode::parse("VC1." + base64url("account=me%40x.com&local=1"));
//   login->local;                                          // true
//   login->command(ServiceInfo::load(environment));        // net.login.local
//   ConnectCode::connectURL("https://svc.example/", "작업실+PC", std::nullopt);
//     // https://svc.example/connect?device=%EC%9E%91…%2BPC&return=paste&remember=1
//
// Format: "VC1." then URL-safe Base64 without "=" of a query text (pairs "key=value" joined
// by "&", values percent-encoded); white space anywhere in the code is ignored. Values are
// printable ASCII without the space, at most 8192 bytes; the later of two equal keys counts.
//
// Secrets: the invite, web certificate and session code never appear in operator<<.
//
// Thread safety: plain values and pure functions; safe from any thread.

#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "node/kit/account/service_info.h"
#include "node/wire/message/net_command.h"

namespace varnel::kit {

namespace ConnectCode {

inline constexpr std::string_view kPrefix = "VC1.";
inline constexpr std::size_t kLongestCode = 16384;
inline constexpr std::size_t kLongestValue = 8192;

struct Login {
  std::optional<std::string> invite;  // secret
  std::optional<std::string> web;     // secret
  std::string account;
  std::optional<std::string> network;
  bool local = false;
  std::optional<std::string> session;  // one-time sign-in code (secret)

  // The device-network command that performs this login: "net.login" with the invite,
  // account, network and web certificate, or "net.login.local" for a local login; both carry
  // a sign-in made of `service`'s endpoints and `session` as its one-time code when both are
  // there. Nothing for a login that names no way in (neither local nor with an invite).
  std::optional<wire::NetCommand> command(const std::optional<ServiceInfo>& service) const;

  bool operator==(const Login&) const = default;
};

// This node's web access, passed to the connect page.
struct Web {
  std::string key;
  std::string node;
  std::string os;
  bool operator==(const Web&) const = default;
};

// Nothing when the text is no valid connect code.
std::optional<Login> parse(std::string_view text);

// <service without "/" at its ends>/connect?device=…&return=paste[&key=…&node=…&os=…]&remember=1,
// every value percent-encoded ("+" as %2B); nothing when no URL can be formed.
std::optional<std::string> connectURL(std::string_view service, std::string_view device,
                                      const std::optional<Web>& web);

}  // namespace ConnectCode

std::ostream& operator<<(std::ostream& out, const ConnectCode::Login& login);

}  // namespace varnel::kit
