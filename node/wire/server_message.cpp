/*
 * Maps ServerMessage to and from a flat JSON object whose "type" selects a row of a static table.
 * Decoding reads the type first and lets the matching row read the payload from the same object;
 * encoding writes the payload members and then adds the type. Unknown has no row, so type,
 * wireDecode and wireEncode each handle it separately.
 */
#include "node/wire/server_message.h"

#include "node/wire/message_table.h"
#include "node/wire/wire_coding.h"

namespace varnel::wire {
namespace {

using base::maybe;
using base::need;
using M = ServerMessage;

// One row per case, in the order of the cases.
const auto& table() {
  // Built once, on the first call; later calls share the same rows.
  static const auto rows = messageTable<M::Payload>(
      messageCase<M::Hello>("hello", need("hello", &M::Hello::hello)),
      messageCase<M::Unauthorized>("unauthorized", maybe("reason", &M::Unauthorized::reason)),
      messageCase<M::Error>("error", maybe("message", &M::Error::message)),
      messageCase<M::Pong>("pong"));
  return rows;
}

}  // namespace

std::string_view ServerMessage::type() const {
  // Unknown has to be answered first: the table has no entry for it, and the line below
  // dereferences the lookup result unchecked.
  if (const Unknown* unknown = as<Unknown>()) return unknown->type;
  return *table().typeOf(payload_);
}

base::Result<std::string, base::WriteError> ServerMessage::encoded() const {
  return base::writeJson(wireEncode(*this, WireCoding::kOptions), WireCoding::kWriteOptions);
}

base::Result<ServerMessage, base::DecodeError> ServerMessage::decode(std::string_view bytes) {
  return base::decodeJson<ServerMessage>(bytes, WireCoding::kOptions);
}

void wireDecode(const base::WireJSON& value, const base::CodingOptions& options,
                ServerMessage& out) {
  const base::ObjectReader reader(value, options);
  // A missing, null or non-string type fails here, before any row is tried.
  std::string type = reader.need<std::string>("type");
  if (std::optional<M::Payload> payload = table().decode(type, value, options)) {
    out = std::move(*payload);
  } else {
    // type is moved only after the table lookup has finished with it.
    out = M::Unknown{std::move(type)};
  }
}

base::WireJSON wireEncode(const ServerMessage& value, const base::CodingOptions& options) {
  // Unknown yields no object from the table, so an empty one takes its place and the message
  // becomes its type alone.
  base::WireJSON object = table().encode(value.payload(), options).value_or(base::WireJSON::object());
  object.set("type", base::WireJSON::string(std::string(value.type())));
  return object;
}

}  // namespace varnel::wire
