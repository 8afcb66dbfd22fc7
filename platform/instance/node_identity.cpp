#include "platform/instance/node_identity.h"

#include <unistd.h>

#include "base/json/json_writer.h"
#include "base/json/wire_json.h"
#include "base/text/grapheme.h"
#include "base/text/whitespace.h"

namespace varnel::platform {

std::string NodeIdentity::defaultName(std::string_view hostName) {
  std::string_view name = hostName;
  std::size_t start = 0;
  while (start < hostName.size()) {
    std::size_t dot = hostName.find('.', start);
    std::size_t end = dot == std::string_view::npos ? hostName.size() : dot;
    if (end > start) {
      name = hostName.substr(start, end - start);
      break;
    }
    start = end + 1;
  }
  if (name.empty()) return "이 기기";
  return std::string(name);
}

std::string NodeIdentity::defaultName() {
  char buffer[256] = {};
  if (::gethostname(buffer, sizeof buffer - 1) != 0) buffer[0] = '\0';
  return defaultName(buffer);
}

std::optional<std::string> NodeIdentity::validName(std::string_view proposed) {
  std::string_view trimmed = base::text::trimmingWhitespaceAndNewlines(proposed);
  // Before counting characters: the name is served to anyone who asks (/api/info).
  if (trimmed.size() > kMaxNameBytes) return std::nullopt;
  std::size_t count = base::text::graphemeCount(trimmed);
  if (count < 1 || count > 40) return std::nullopt;
  static constexpr std::string_view breaks[] = {"\n", "\v", "\f", "\r",
                                                "\xC2\x85", "\xE2\x80\xA8", "\xE2\x80\xA9"};
  for (std::string_view b : breaks)
    if (trimmed.find(b) != std::string_view::npos) return std::nullopt;
  return std::string(trimmed);
}

std::string NodeIdentity::encoded() const {
  base::WireJSON object = base::WireJSON::object();
  object.set("id", base::WireJSON::string(id.text()));
  object.set("name", base::WireJSON::string(name));
  base::WriteOptions options;
  options.keyOrder = base::KeyOrder::AsWritten;
  auto written = base::writeJson(object, options);
  return written.isOk() ? written.releaseValue() : std::string();
}

std::optional<NodeIdentity> NodeIdentity::decode(std::string_view bytes) {
  auto parsed = base::WireJSON::parse(bytes);
  if (parsed.isError()) return std::nullopt;
  const base::WireJSON* id = parsed.value()["id"];
  const base::WireJSON* name = parsed.value()["name"];
  if (!id || !name || !id->stringValue() || !name->stringValue()) return std::nullopt;
  auto uuid = base::Uuid::parse(*id->stringValue());
  if (!uuid) return std::nullopt;
  // A name stored before names had a byte cap would still be served to anyone (/api/info).
  // Other PCs know the node by its id, so the id stays and only the name falls back.
  const std::string& stored = *name->stringValue();
  if (base::text::trimmingWhitespaceAndNewlines(stored).size() > kMaxNameBytes)
    return NodeIdentity{*uuid, defaultName()};
  return NodeIdentity{*uuid, stored};
}

}  // namespace varnel::platform
