#include "node/wire/client_message.h"

#include "node/wire/message_table.h"
#include "node/wire/wire_coding.h"

namespace varnel::wire {
namespace {

using base::maybe;
using base::need;
using M = ClientMessage;

// One row per case, in the order of the cases.
const auto& table() {
  static const auto rows = messageTable<M::Payload>(
      messageCase<M::Auth>("auth", need("token", &M::Auth::token)),
      messageCase<M::Ping>("ping"));
  return rows;
}

}  // namespace

std::string_view ClientMessage::type() const {
  if (const Unknown* unknown = as<Unknown>()) return unknown->type;
  return *table().typeOf(payload_);
}

base::Result<std::string, base::WriteError> ClientMessage::encoded() const {
  return base::writeJson(wireEncode(*this, WireCoding::kOptions), WireCoding::kWriteOptions);
}

// No client message carries a date; the wire's options keep reading symmetric with
// encoded() should one ever do.
base::Result<ClientMessage, base::DecodeError> ClientMessage::decode(std::string_view bytes) {
  return base::decodeJson<ClientMessage>(bytes, WireCoding::kOptions);
}

void wireDecode(const base::WireJSON& value, const base::CodingOptions& options,
                ClientMessage& out) {
  const base::ObjectReader reader(value, options);
  std::string type = reader.need<std::string>("type");
  if (std::optional<M::Payload> payload = table().decode(type, value, options)) {
    out = std::move(*payload);
  } else {
    out = M::Unknown{std::move(type)};
  }
}

base::WireJSON wireEncode(const ClientMessage& value, const base::CodingOptions& options) {
  base::WireJSON object = table().encode(value.payload(), options).value_or(base::WireJSON::object());
  object.set("type", base::WireJSON::string(std::string(value.type())));
  return object;
}

}  // namespace varnel::wire
