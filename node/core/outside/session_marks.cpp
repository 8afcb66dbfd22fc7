#include "node/core/outside/session_marks.h"

#include <algorithm>
#include <set>

#include "base/json/json_writer.h"
#include "base/json/wire_json.h"
#include "node/core/workspace/workspace_list.h"
#include "node/wire/state/session_key.h"

namespace varnel::core {

namespace {

using base::WireJSON;

std::string writePretty(const WireJSON& value) {
  const base::WriteOptions options{base::KeyOrder::Sorted, base::SlashStyle::Plain,
                                   base::Layout::Pretty};
  // Strings only: writing cannot fail.
  auto text = base::writeJson(value, options);
  return text.isError() ? std::string("{}") : std::move(text).value();
}

}  // namespace

std::optional<std::string> SessionNames::name(const base::Uuid& id) const {
  const auto found = external.find(id.lowerText());
  if (found == external.end()) return std::nullopt;
  return found->second;
}

SessionNames SessionNames::naming(const base::Uuid& id,
                                  const std::optional<std::string>& name) const {
  SessionNames out = *this;
  if (auto title = WorkspaceSession::normalizedTitle(name)) {
    out.external[id.lowerText()] = std::move(*title);
  } else {
    out.external.erase(id.lowerText());
  }
  return out;
}

std::string SessionNames::encoded() const {
  WireJSON names = WireJSON::object();
  for (const auto& [id, name] : external) names.set(id, WireJSON::string(name));
  WireJSON root = WireJSON::object();
  root.set("external", std::move(names));
  return writePretty(root);
}

std::optional<SessionNames> SessionNames::decode(std::string_view bytes) {
  auto parsed = WireJSON::parse(bytes);
  if (parsed.isError() || !parsed.value().isObject()) return std::nullopt;
  const WireJSON* names = parsed.value()["external"];
  if (!names || !names->isObject()) return std::nullopt;
  SessionNames out;
  for (const auto& member : *names->objectValue()) {
    const auto id = base::Uuid::parse(member.key);
    const std::string* text = member.value.stringValue();
    if (!id || !text) continue;
    if (auto title = WorkspaceSession::normalizedTitle(*text))
      out.external[id->lowerText()] = std::move(*title);
  }
  return out;
}

std::optional<SessionVisibility> SessionVisibility::setting(std::string_view key, bool hide) const {
  const auto normal = wire::SessionKey::normalized(key);
  if (!normal) return std::nullopt;
  SessionVisibility out = *this;
  const bool listed = std::find(hidden.begin(), hidden.end(), *normal) != hidden.end();
  if (hide && !listed) out.hidden.push_back(*normal);
  if (!hide) std::erase(out.hidden, *normal);
  return out;
}

SessionVisibility SessionVisibility::forgetting(const std::vector<std::string>& keys) const {
  const std::set<std::string> gone(keys.begin(), keys.end());
  SessionVisibility out = *this;
  std::erase_if(out.hidden, [&](const std::string& key) { return gone.count(key) > 0; });
  return out;
}

std::string SessionVisibility::encoded() const {
  WireJSON list = WireJSON::array();
  for (const std::string& key : hidden) list.push(WireJSON::string(key));
  WireJSON root = WireJSON::object();
  root.set("hidden", std::move(list));
  return writePretty(root);
}

std::optional<SessionVisibility> SessionVisibility::decode(std::string_view bytes) {
  auto parsed = WireJSON::parse(bytes);
  if (parsed.isError() || !parsed.value().isObject()) return std::nullopt;
  const WireJSON* list = parsed.value()["hidden"];
  if (!list || !list->isArray()) return std::nullopt;
  SessionVisibility out;
  for (const WireJSON& entry : *list->arrayValue()) {
    const std::string* text = entry.stringValue();
    if (!text) continue;
    const auto normal = wire::SessionKey::normalized(*text);
    if (normal && std::find(out.hidden.begin(), out.hidden.end(), *normal) == out.hidden.end())
      out.hidden.push_back(*normal);
  }
  return out;
}

}  // namespace varnel::core
