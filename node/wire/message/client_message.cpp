#include "node/wire/message/client_message.h"

#include <algorithm>
#include <array>
#include <ostream>
#include <vector>

#include "node/wire/message/client_message_table.h"
#include "node/wire/message/message_envelope_impl.h"
#include "node/wire/vocabulary/wire_coding.h"

namespace varnel::wire {


namespace {

using M = ClientMessage;

constexpr std::array kAreas = {&client_message_detail::sessionsArea, &client_message_detail::machineArea, &client_message_detail::filesArea, &client_message_detail::memosArea};

// Members that hold a secret, per type string; "a.b" is member b of the object a.
struct SecretMember {
  std::string_view type;
  std::string_view path;
};
constexpr SecretMember kSecrets[] = {
    {"auth", "token"},
    {"terminal.input", "data"},
    {"power.setup", "autoLogin.password"},
    {"net.join", "invite"},
    {"net.web.enable", "cert"},
    {"net.login", "invite"},
    {"net.login", "cert"},
    {"net.login", "session.key"},
    {"net.login", "session.refresh"},
    {"net.login", "session.code"},
    {"net.login.local", "session.key"},
    {"net.login.local", "session.refresh"},
    {"net.login.local", "session.code"},
};

void redact(base::WireJSON& object, std::string_view path) {
  base::WireJSON* value = &object;
  while (value) {
    const std::size_t dot = path.find('.');
    value = value->find(path.substr(0, dot));
    if (dot == std::string_view::npos) break;
    path.remove_prefix(dot + 1);
  }
  if (value) *value = base::WireJSON::string(std::string(kRedacted));
}

template <std::size_t... Is>
std::vector<std::string_view> caseTypes(std::index_sequence<Is...>) {
  std::vector<std::string_view> types;
  const auto add = [&](std::string_view type) {
    if (std::find(types.begin(), types.end(), type) == types.end()) types.push_back(type);
  };
  (
      [&] {
        using Case = std::variant_alternative_t<Is, M::Payload>;
        if constexpr (std::is_same_v<Case, M::Net>) {
          for (std::string_view type : NetCommand::types()) add(type);
        } else if constexpr (std::is_same_v<Case, M::Power>) {
          for (std::string_view type : client_message_detail::powerTypes()) add(type);
        } else if constexpr (!std::is_same_v<Case, M::Unknown>) {
          add(M(Case{}).type());
        }
      }(),
      ...);
  return types;
}

}  // namespace

template class MessageEnvelope<ClientMessage, ClientCases::Payload, ClientCases::Unknown>;

std::string_view ClientMessage::type() const {
  if (const Unknown* unknown = as<Unknown>()) return unknown->type;
  for (const auto area : kAreas) {
    if (const std::optional<std::string_view> type = area().typeOf(*this)) return *type;
  }
  return {};  // unreachable: every case but Unknown has a row
}

std::span<const std::string_view> ClientMessage::types() {
  static const std::vector<std::string_view> types =
      caseTypes(std::make_index_sequence<std::variant_size_v<Payload>>{});
  return types;
}

std::span<const std::string_view> ClientMessage::keys() { return client_message_detail::kKeys; }

std::string ClientMessage::description() const {
  return client_message_detail::describeMessage(wireEncode(*this, WireCoding::kOptions));
}

std::ostream& operator<<(std::ostream& out, const ClientMessage& message) {
  return out << message.description();
}

void wireDecode(const base::WireJSON& value, const base::CodingOptions& options,
                ClientMessage& out) {
  const base::ObjectReader reader(value, options);
  std::string type = reader.need<std::string>(client_message_detail::Key::type);
  for (const auto area : kAreas) {
    if (std::optional<ClientMessage> message = area().decode(type, value, options)) {
      out = std::move(*message);
      return;
    }
  }
  out = M::Unknown{std::move(type)};
}

base::WireJSON wireEncode(const ClientMessage& value, const base::CodingOptions& options) {
  base::WireJSON object = base::WireJSON::object();
  for (const auto area : kAreas) {
    if (std::optional<base::WireJSON> members = area().encode(value, options)) {
      object = std::move(*members);
      break;
    }
  }
  object.set(std::string(client_message_detail::Key::type), base::WireJSON::string(std::string(value.type())));
  return object;
}

namespace client_message_detail {

std::string describeMessage(base::WireJSON object) {
  std::string type;
  if (const base::WireJSON* typeValue = object[Key::type]) {
    if (const std::string* text = typeValue->stringValue()) type = *text;
  }
  for (const SecretMember& secret : kSecrets) {
    if (secret.type == type) redact(object, secret.path);
  }
  if (base::WireJSON::Object* members = object.mutableObject()) {
    std::erase_if(*members, [](const base::WireJSONMember& m) { return m.key == Key::type; });
    if (members->empty()) return type;
  }
  // Client messages hold no floating-point numbers, so writing cannot fail; should
  // one ever, the type alone still says what the message was.
  auto text = base::writeJson(object, WireCoding::kWriteOptions);
  if (text.isError()) return type;
  return type + " " + text.value();
}

}  // namespace client_message_detail

}  // namespace varnel::wire
