#pragma once
// AdminLogin: the body of POST /api/admin/net/login, which signs this PC in to the hosted
// account from this PC's own programs (the desktop app, `varnel-node login`): the login's
// invite, account, network and relay certificate, or `local` for an account of this PC only,
// and the sign-in to remember ("session": service, supabase, key, refresh, code).
//
//   auto login = AdminLogin::decode(request.body);   // nothing: not such a body
//   if (auto command = login->command()) supervisor.perform(*command);
//   AdminLogin::of(command).encode();                 // the body for that command
//
// Every key is optional and absent values are left out; unknown keys are ignored. The body
// carries secrets (the invite, the certificate, the sign-in's key, refresh token and code):
// log its command's type, never the body.
//
// Thread safety: plain values and pure functions; safe from any thread.

#include <optional>
#include <string>
#include <string_view>

#include "node/wire/message/net_command.h"
#include "node/wire/net/wire_net_invite.h"

namespace varnel::kit {

struct AdminLogin {
  std::optional<std::string> invite;  // secret
  std::optional<std::string> account;
  std::optional<std::string> network;
  std::optional<std::string> web;  // secret
  std::optional<bool> local;
  std::optional<wire::WireAccountSession> session;

  // Nothing for a body that is not a JSON object or holds a key of the wrong type.
  static std::optional<AdminLogin> decode(std::string_view body);
  std::string encode() const;
  // The login's command: none without an account; "net.login.local" when `local` is true;
  // "net.login" with a non-empty invite and network; none otherwise.
  std::optional<wire::NetCommand> command() const;
  // The body of a "net.login" or "net.login.local"; an empty body for any other command.
  static AdminLogin of(const wire::NetCommand& command);

  bool operator==(const AdminLogin&) const = default;
};

}  // namespace varnel::kit
