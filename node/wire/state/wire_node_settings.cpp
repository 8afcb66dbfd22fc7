#include "node/wire/state/wire_node_settings.h"

#include "base/json/record_coding.h"

namespace varnel::wire {

using base::CodingOptions;
using base::maybe;
using base::WireJSON;
using S = WireNodeSettings;
using C = WireNodeSettingsChange;

namespace {

const auto kSettingsFields = base::recordFields<S>(
    maybe("model", &S::model), maybe("permissionMode", &S::permissionMode),
    maybe("effort", &S::effort), maybe("claudePath", &S::claudePath),
    maybe("allowShells", &S::allowShells), maybe("allowScreen", &S::allowScreen),
    maybe("allowBypassPermissions", &S::allowBypassPermissions),
    maybe("resolvedClaudePath", &S::resolvedClaudePath),
    maybe("externalSessionHours", &S::externalSessionHours),
    maybe("pushNotifications", &S::pushNotifications),
    maybe("pushDelayWhenActive", &S::pushDelayWhenActive),
    maybe("autoApplyClaudeUpdates", &S::autoApplyClaudeUpdates),
    maybe("subagentsFollowSessionMode", &S::subagentsFollowSessionMode),
    maybe("allowRemoteSessions", &S::allowRemoteSessions),
    maybe("handleSecureDesktop", &S::handleSecureDesktop),
    maybe("secureDesktopUpdate", &S::secureDesktopUpdate),
    maybe("secureDesktopChanging", &S::secureDesktopChanging));

// The four text settings are read by hand (null means "reset"); the table holds
// the rest, and writes all fourteen.
const auto kChangeFields = base::recordFields<C>(
    maybe("model", &C::model), maybe("permissionMode", &C::permissionMode),
    maybe("effort", &C::effort), maybe("claudePath", &C::claudePath),
    maybe("allowShells", &C::allowShells), maybe("allowScreen", &C::allowScreen),
    maybe("allowBypassPermissions", &C::allowBypassPermissions),
    maybe("externalSessionHours", &C::externalSessionHours),
    maybe("pushNotifications", &C::pushNotifications),
    maybe("pushDelayWhenActive", &C::pushDelayWhenActive),
    maybe("autoApplyClaudeUpdates", &C::autoApplyClaudeUpdates),
    maybe("subagentsFollowSessionMode", &C::subagentsFollowSessionMode),
    maybe("allowRemoteSessions", &C::allowRemoteSessions),
    maybe("handleSecureDesktop", &C::handleSecureDesktop));

// Absent: none; null: the empty text; a string: that text; anything else fails.
std::optional<std::string> readResettable(const WireJSON& object, std::string_view key) {
  const WireJSON* value = object[key];
  if (!value) return std::nullopt;
  if (value->isNull()) return std::string();
  const std::string* text = value->stringValue();
  if (!text) {
    base::DecodeFailure failure{std::string(base::decode_messages::kWrongKind)};
    failure.prependKey(key);
    throw failure;
  }
  return *text;
}

}  // namespace

bool WireNodeSettingsChange::allowedFromOtherPC() const {
  WireNodeSettingsChange rest = *this;
  rest.model.reset();
  rest.permissionMode.reset();
  rest.effort.reset();
  rest.pushNotifications.reset();
  rest.pushDelayWhenActive.reset();
  return rest.isEmpty();
}

void wireDecode(const WireJSON& v, const CodingOptions& o, S& out) {
  kSettingsFields.decode(v, o, out);
}
WireJSON wireEncode(const S& r, const CodingOptions& o) { return kSettingsFields.encode(r, o); }

void wireDecode(const WireJSON& v, const CodingOptions& o, C& out) {
  kChangeFields.decode(v, o, out);
  out.model = readResettable(v, "model");
  out.permissionMode = readResettable(v, "permissionMode");
  out.effort = readResettable(v, "effort");
  out.claudePath = readResettable(v, "claudePath");
}
WireJSON wireEncode(const C& r, const CodingOptions& o) { return kChangeFields.encode(r, o); }

}  // namespace varnel::wire
