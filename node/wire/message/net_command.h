#pragma once
// NetCommand: what a client (or the node's own administrative routes) asks of the
// device network of the user's PCs and of the hosted account behind it: join or
// leave, serve as control PC, make an invite, browser access through the relay,
// sign in and out of the account.
//
// In a client message the command's fields are members of the message object
// itself, beside "type" (there is no nested object); the command's case gives the
// message's type string:
//
//   ClientMessage message = ClientMessage::Net{{NetCommand::StartControl{}}};
//   MUST(message.encoded())   // {"scope":"local","type":"net.control.start"}
//
// The JSON form of a NetCommand alone (wireDecode / wireEncode) is that same
// message object, "type" included; reading a "type" that names no command fails.
//
// Secrets: the invite codes, the relay certificate and the sign-in record's key,
// refresh token and one-time code never appear in description() or operator<<.
//
// Thread safety: plain values and pure functions; safe from any thread.

#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "base/json/coding.h"
#include "node/wire/net/wire_net.h"
#include "node/wire/net/wire_net_invite.h"

namespace varnel::wire {

struct NetCommand {
  // "net.join": join the device network with an invite code.
  struct Join {
    std::string invite{};  // secret
    bool operator==(const Join&) const = default;
  };
  // "net.control.start": serve as the control PC, in this scope, at this address
  // when one is given. A scope text other than "internet" (or none) reads as local.
  struct StartControl {
    std::optional<std::string> url{};
    WireNet::Scope scope = WireNet::Scope::Local;
    // The UDP address (host:port) the control server's lighthouse listens on: on a PC with
    // several addresses the one the other PCs reach; none: every address, port 4242.
    std::optional<std::string> stun{};
    bool operator==(const StartControl&) const = default;
  };
  // "net.web.enable": browser access through the relay with this certificate.
  struct EnableWeb {
    std::string cert{};  // secret
    bool operator==(const EnableWeb&) const = default;
  };
  // "net.login": sign in to the hosted account. A sign-in record that does not
  // read is dropped (the command goes on without one).
  struct Login {
    std::string invite{};  // secret
    std::string email{};
    std::string network{};
    std::optional<std::string> cert{};  // secret
    std::optional<WireAccountSession> session{};
    bool operator==(const Login&) const = default;
  };
  // "net.login.local": sign in to the hosted account for this PC only.
  struct LoginLocal {
    std::string email{};
    std::optional<WireAccountSession> session{};
    bool operator==(const LoginLocal&) const = default;
  };
  // "net.account.link": a link to the page `path` of the hosted service's site,
  // answered with "netLink" carrying the same `request`.
  struct AccountLink {
    std::string path{};
    std::string request{};
    bool operator==(const AccountLink&) const = default;
  };
  struct Leave {  // "net.leave"
    bool operator==(const Leave&) const = default;
  };
  struct StopControl {  // "net.control.stop"
    bool operator==(const StopControl&) const = default;
  };
  struct Invite {  // "net.invite": answered with "netInvite"
    bool operator==(const Invite&) const = default;
  };
  struct DisableWeb {  // "net.web.disable"
    bool operator==(const DisableWeb&) const = default;
  };
  struct Logout {  // "net.logout"
    bool operator==(const Logout&) const = default;
  };
  struct AccountConnect {  // "net.account.connect": again, with the remembered sign-in
    bool operator==(const AccountConnect&) const = default;
  };

  using Value = std::variant<Join, StartControl, EnableWeb, Login, LoginLocal, AccountLink, Leave,
                             StopControl, Invite, DisableWeb, Logout, AccountConnect>;
  // The first case, spelled out: the variant's own default is not usable while
  // the nested cases are still incomplete.
  Value value = Join{};

  // The message type string of the command ("net.join", ...).
  std::string_view type() const;
  // The twelve type strings, in the order of the cases. Static storage.
  static std::span<const std::string_view> types();

  // "net.login {"email":"a@b.c","invite":"<redacted>",...}": the type and the
  // members, secrets replaced by kRedacted. For logs and test output.
  std::string description() const;

  bool operator==(const NetCommand&) const = default;
};
std::ostream& operator<<(std::ostream& out, const NetCommand& command);

// Reads the message object: its "type" picks the command (one that names none
// fails), the command's members follow their rules. Throws base::DecodeFailure.
void wireDecode(const base::WireJSON& value, const base::CodingOptions& options, NetCommand& out);
// The message object: "type" and the command's members.
base::WireJSON wireEncode(const NetCommand& value, const base::CodingOptions& options);

}  // namespace varnel::wire
