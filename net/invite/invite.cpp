/*
 * Turns an invite into its one-line code and back: JSON, then base64url, then the prefix, undone
 * in reverse order by parse(). Text without the prefix gets one error, and whatever fails after
 * the prefix gets the other.
 */
#include "net/invite/invite.h"

#include "base/base64.h"
#include "base/json/json_writer.h"
#include "base/json/wire_json.h"
#include "base/text/whitespace.h"

namespace varnel::net {

using base::WireJSON;

std::string Invite::code() const {
  WireJSON object = WireJSON::object();
  object.set("u", WireJSON::string(controlURL));
  if (!localURL.empty()) object.set("l", WireJSON::string(localURL));
  object.set("k", WireJSON::string(authKey));
  if (!serverKey.empty()) object.set("f", WireJSON::string(serverKey));
  // AsWritten keeps the order of the set() calls above, so equal invites give equal codes.
  auto text = base::writeJson(object, {.keyOrder = base::KeyOrder::AsWritten});
  return std::string(kPrefix) + base::base64UrlEncode(text.isOk() ? text.value() : "");
}

base::Result<Invite, std::string> Invite::parse(std::string_view text) {
  // Pasted text often brings blanks or a line feed, which the base64url decoder would otherwise
  // see.
  std::string_view trimmed = base::text::trimmingWhitespaceAndNewlines(text);
  if (trimmed.size() < kPrefix.size() || trimmed.substr(0, kPrefix.size()) != kPrefix) {
    return std::string(kNotAnInvite);
  }
  auto bytes = base::base64UrlDecode(trimmed.substr(kPrefix.size()));
  if (!bytes) return std::string(kBroken);
  auto parsed = WireJSON::parse(*bytes);
  if (parsed.isError() || !parsed.value().isObject()) return std::string(kBroken);
  const WireJSON& object = parsed.value();
  // Optional members may be absent or null; a present member of another type breaks the code.
  auto member = [&](std::string_view key, std::string& into) {
    // Returning true without touching the target leaves it empty, which is how a missing "l" or
    // "f" reads.
    const WireJSON* value = object[key];
    if (value == nullptr || value->isNull()) return true;
    if (!value->isString()) return false;
    into = *value->stringValue();
    return true;
  };
  Invite invite;
  if (!member("u", invite.controlURL) || !member("l", invite.localURL) ||
      !member("k", invite.authKey) || !member("f", invite.serverKey)) {
    return std::string(kBroken);
  }
  // This one test covers a required member that is absent, null or empty.
  if (invite.controlURL.empty() || invite.authKey.empty()) return std::string(kBroken);
  return invite;
}

}  // namespace varnel::net
