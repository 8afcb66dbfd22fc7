/*
 * Translates a login between JSON text, a struct of optionals and a wire command. Received text
 * goes through decode() and then command(), which decides what the fields amount to; in the other
 * direction of() fills the struct from a command and encode() writes it out. decode() checks JSON
 * types but not completeness, so a well-typed body with fields missing passes it and is turned
 * down by command(). No state is shared between calls.
 */
#include "node/kit/net/admin_login.h"

#include "base/json/json_writer.h"
#include "base/json/wire_json.h"

namespace varnel::kit {

namespace {

using base::WireJSON;

// False means a wrong type; an absent or null key succeeds and leaves `out` empty. So
// {"account":null} decodes, {"account":5} fails the whole body, and {"account":""} gives a present
// but empty string, which command() treats like a missing one.
bool readLoginText(const WireJSON& object, std::string_view key, std::optional<std::string>& out) {
  const WireJSON* value = object[key];
  if (!value || value->isNull()) return true;
  if (!value->stringValue()) return false;
  out = *value->stringValue();
  return true;
}

}  // namespace

std::optional<AdminLogin> AdminLogin::decode(std::string_view body) {
  auto parsed = WireJSON::parse(body);
  if (parsed.isError() || !parsed.value().isObject()) return std::nullopt;
  const WireJSON& object = parsed.value();
  AdminLogin login;
  if (!readLoginText(object, "invite", login.invite) || !readLoginText(object, "account", login.account) ||
      !readLoginText(object, "network", login.network) || !readLoginText(object, "web", login.web))
    return std::nullopt;
  if (const WireJSON* local = object["local"]; local && !local->isNull()) {
    if (!local->boolValue()) return std::nullopt;
    login.local = *local->boolValue();
  }
  if (const WireJSON* session = object["session"]; session && !session->isNull()) {
    try {
      // Filled apart from `login` and moved in only once complete; a throw becomes the same empty
      // result as any other malformed body.
      wire::WireAccountSession decoded;
      wire::wireDecode(*session, {}, decoded);
      login.session = std::move(decoded);
    } catch (const base::DecodeFailure&) {
      return std::nullopt;
    }
  }
  return login;
}

std::string AdminLogin::encode() const {
  WireJSON object = WireJSON::object();
  for (const auto& [key, value] : {std::pair{"invite", &invite}, std::pair{"account", &account},
                                   std::pair{"network", &network}, std::pair{"web", &web}})
    if (*value) object.set(key, WireJSON::string(**value));
  if (local) object.set("local", WireJSON::boolean(*local));
  if (session) object.set("session", wire::wireEncode(*session, {}));
  auto text = base::writeJson(object, {.keyOrder = base::KeyOrder::AsWritten});
  // The fallback "{}" is still a body decode() accepts, as a login with nothing set, for which
  // command() gives none.
  return text.isOk() ? text.releaseValue() : std::string("{}");
}

std::optional<wire::NetCommand> AdminLogin::command() const {
  if (!account || account->empty()) return std::nullopt;
  // Absent and false both fall through to the network login; with true, any invite, network or web
  // in the body is ignored.
  if (local == true) return wire::NetCommand{wire::NetCommand::LoginLocal{.email = *account, .session = session}};
  if (!invite || invite->empty() || !network || network->empty()) return std::nullopt;
  return wire::NetCommand{wire::NetCommand::Login{
      .invite = *invite, .email = *account, .network = *network, .cert = web, .session = session}};
}

AdminLogin AdminLogin::of(const wire::NetCommand& command) {
  if (const auto* login = std::get_if<wire::NetCommand::Login>(&command.value))
    return AdminLogin{.invite = login->invite,
                      .account = login->email,
                      .network = login->network,
                      .web = login->cert,
                      .local = std::nullopt,
                      .session = login->session};
  if (const auto* local = std::get_if<wire::NetCommand::LoginLocal>(&command.value))
    return AdminLogin{.account = local->email, .local = true, .session = local->session};
  return {};
}

}  // namespace varnel::kit
