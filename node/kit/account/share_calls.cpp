#include "node/kit/account/share_calls.h"

#include "base/json/coding.h"
#include "base/json/json_writer.h"
#include "base/json/wire_json.h"

namespace varnel::kit {

namespace {

using base::WireJSON;

const WireJSON* presentMember(const WireJSON& object, std::string_view key) {
  const WireJSON* value = object[key];
  return value && !value->isNull() ? value : nullptr;
}

// A required text member; none when absent or not text.
std::optional<std::string> requiredText(const WireJSON& object, std::string_view key) {
  const WireJSON* value = presentMember(object, key);
  if (!value || !value->isString()) return std::nullopt;
  return *value->stringValue();
}

// An optional text member: true when it is absent or text (`out` set then).
bool optionalTextMember(const WireJSON& object, std::string_view key, std::optional<std::string>& out) {
  const WireJSON* value = presentMember(object, key);
  if (!value) return true;
  if (!value->isString()) return false;
  out = *value->stringValue();
  return true;
}

// A strict raw enum: exactly one of its words.
template <class E>
std::optional<E> strictMember(const WireJSON& object, std::string_view key) {
  const auto text = requiredText(object, key);
  return text ? base::enumFromRaw<E>(*text) : std::nullopt;
}

std::optional<OwnerShares::Row> rowOf(const WireJSON& element) {
  if (!element.isObject()) return std::nullopt;
  const auto session = requiredText(element, "session");
  const auto account = requiredText(element, "account");
  const auto role = strictMember<wire::WireShareRole>(element, "role");
  const auto state = strictMember<wire::WireShareState>(element, "state");
  if (!session || !account || !role || !state) return std::nullopt;
  const auto id = base::Uuid::parse(*session);
  if (!id) return std::nullopt;
  OwnerShares::Row row{.session = *id, .account = *account, .role = *role, .state = *state};
  if (!optionalTextMember(element, "name", row.name) || !optionalTextMember(element, "email", row.email))
    return std::nullopt;
  return row;
}

std::optional<OwnerShares::Left> leftOf(const WireJSON& element) {
  if (!element.isObject()) return std::nullopt;
  const auto session = requiredText(element, "session");
  const auto account = requiredText(element, "account");
  if (!session || !account) return std::nullopt;
  const auto id = base::Uuid::parse(*session);
  if (!id) return std::nullopt;
  return OwnerShares::Left{.session = *id, .account = *account};
}

}  // namespace

const std::set<std::string, std::less<>>& ShareLookupFailure::recipientReasons() {
  static const std::set<std::string, std::less<>> reasons{
      std::string(wire::WireShareResult::Reason::noAccount), std::string(wire::WireShareResult::Reason::pending),
      std::string(wire::WireShareResult::Reason::self_), std::string(wire::WireShareResult::Reason::suspended)};
  return reasons;
}

std::string ShareSync::encode() const {
  WireJSON items = WireJSON::array();
  for (const Item& item : shares) {
    WireJSON object = WireJSON::object();
    object.set("account", WireJSON::string(item.account));
    object.set("role", WireJSON::string(std::string(base::rawValue(item.role))));
    items.push(std::move(object));
  }
  WireJSON body = WireJSON::object();
  body.set("node", WireJSON::string(node));
  body.set("session", WireJSON::string(session.lowerText()));
  body.set("title", WireJSON::string(title));
  body.set("machine", WireJSON::string(machine));
  body.set("shares", std::move(items));
  auto text = base::writeJson(body);
  return text.isError() ? std::string("{}") : std::move(text).value();
}

std::optional<ShareSyncReply> ShareSyncReply::decode(std::string_view body) {
  auto parsed = WireJSON::parse(body);
  if (parsed.isError() || !parsed.value().isObject()) return std::nullopt;
  const WireJSON& object = parsed.value();
  const auto owner = requiredText(object, "owner");
  const WireJSON* shares = presentMember(object, "shares");
  if (!owner || !shares || !shares->isArray()) return std::nullopt;
  ShareSyncReply reply{.owner = *owner, .shares = {}};
  for (const WireJSON& element : *shares->arrayValue()) {
    if (!element.isObject()) return std::nullopt;
    const auto account = requiredText(element, "account");
    const auto state = strictMember<wire::WireShareState>(element, "state");
    if (!account || !state) return std::nullopt;
    Item item{.account = *account, .state = *state};
    if (!optionalTextMember(element, "name", item.name) || !optionalTextMember(element, "email", item.email))
      return std::nullopt;
    reply.shares.push_back(std::move(item));
  }
  return reply;
}

std::optional<OwnerShares> OwnerShares::decode(std::string_view body) {
  auto parsed = WireJSON::parse(body);
  if (parsed.isError() || !parsed.value().isObject()) return std::nullopt;
  const WireJSON& object = parsed.value();
  OwnerShares answer;
  if (const WireJSON* shares = presentMember(object, "shares")) {
    if (!shares->isArray()) return std::nullopt;
    for (const WireJSON& element : *shares->arrayValue())
      if (auto row = rowOf(element)) answer.shares.push_back(std::move(*row));
  }
  if (const WireJSON* left = presentMember(object, "left")) {
    if (!left->isArray()) return std::nullopt;
    for (const WireJSON& element : *left->arrayValue())
      if (auto gone = leftOf(element)) answer.left.push_back(std::move(*gone));
  }
  return answer;
}

}  // namespace varnel::kit
