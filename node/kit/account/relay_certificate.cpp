#include "node/kit/account/relay_certificate.h"

#include "base/base64.h"
#include "base/json/wire_json.h"

namespace varnel::kit {

namespace {

// A member's text: nothing when absent or null, false (the payload fails) for another type.
bool certificateText(const base::WireJSON& object, std::string_view key,
                     std::optional<std::string>& out) {
  const base::WireJSON* value = object[key];
  if (!value || value->isNull()) return true;
  if (!value->isString()) return false;
  out = *value->stringValue();
  return true;
}

}  // namespace

std::optional<RelayCertificate::Payload> RelayCertificate::payload(std::string_view certificate) {
  if (certificate.size() > kLongest) return std::nullopt;
  const auto dot = certificate.find('.');
  if (dot == std::string_view::npos || certificate.find('.', dot + 1) != std::string_view::npos)
    return std::nullopt;
  std::string_view encoded = certificate.substr(0, dot);
  while (encoded.ends_with('=')) encoded.remove_suffix(1);
  std::optional<std::string> json = base::base64UrlDecode(encoded);
  if (!json) return std::nullopt;
  auto parsed = base::WireJSON::parse(*json);
  if (parsed.isError() || !parsed.value().isObject()) return std::nullopt;
  const base::WireJSON& o = parsed.value();
  std::optional<std::string> typ, key;
  Payload payload;
  if (!certificateText(o, "typ", typ) || !certificateText(o, "key", key) ||
      !certificateText(o, "sub", payload.sub) || !certificateText(o, "node", payload.node) ||
      !typ || !key)
    return std::nullopt;
  payload.typ = std::move(*typ);
  payload.key = std::move(*key);
  return payload;
}

}  // namespace varnel::kit
