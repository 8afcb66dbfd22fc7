#pragma once
// ClientMessage: everything a client says to a node, one value per WebSocket text
// frame. A message is one flat JSON object whose "type" names its case; the other
// members carry the case's payload. The node's socket layer decodes these; the node
// encodes them itself when it is the client of another node (its peer link sends
// exactly the bytes of encoded()).
//
//   ClientMessage auth = ClientMessage::Auth{.token = token};
//   MUST(auth.encoded())                       // {"token":"...","type":"auth"}
//   auto message = ClientMessage::decode(frameText);
//   if (message.isError()) reply(ServerMessage::Error{...});   // the connection stays
//
// Each case is a struct below; its type string and members are one row of the
// envelope's table (client_message.cpp). A "type" that names no case decodes as
// Unknown holding the received string (never an error) and re-encodes as
// {"type": that string} alone. Type strings match exactly (case-sensitive).
//
// Thread safety: an immutable value once built; encode and compare from any thread.

#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/json/coding.h"
#include "base/result.h"

namespace varnel::wire {

class ClientMessage {
 public:
  // ---- the cases ----

  // "auth": the device token the client received when it was paired.
  struct Auth {
    std::string token{};
    bool operator==(const Auth&) const = default;
  };
  // "ping": answered "pong" at once, before authentication too.
  struct Ping {
    bool operator==(const Ping&) const = default;
  };
  // Any type string that names no case; only the string is kept.
  struct Unknown {
    std::string type{};
    bool operator==(const Unknown&) const = default;
  };

  using Payload = std::variant<Auth, Ping, Unknown>;

  // Unknown with an empty type: a placeholder for decoders.
  ClientMessage() : payload_(Unknown{}) {}
  // From any case: `ClientMessage message = ClientMessage::Ping{};`
  template <class C>
    requires std::is_constructible_v<Payload, C&&> &&
             (!std::is_same_v<std::decay_t<C>, ClientMessage>)
  ClientMessage(C&& value) : payload_(std::forward<C>(value)) {}  // NOLINT: implicit

  // The wire type string of the case; for Unknown the stored string. Valid while the
  // message lives.
  std::string_view type() const;
  const Payload& payload() const { return payload_; }
  template <class C>
  bool is() const {
    return std::holds_alternative<C>(payload_);
  }
  // The case's payload; nullptr for another case.
  template <class C>
  const C* as() const {
    return std::get_if<C>(&payload_);
  }

  // The message's JSON text (UTF-8). Fails only for numbers JSON cannot hold.
  base::Result<std::string, base::WriteError> encoded() const;
  // For the socket layer: reads one message from the UTF-8 bytes of a text frame.
  // Fails when the text is not a JSON object, has no string "type", or a member of
  // the matched case fails its rule; the node then answers "error" and keeps the
  // connection.
  static base::Result<ClientMessage, base::DecodeError> decode(std::string_view bytes);

  bool operator==(const ClientMessage&) const = default;

 private:
  Payload payload_;
};

void wireDecode(const base::WireJSON& value, const base::CodingOptions& options,
                ClientMessage& out);
base::WireJSON wireEncode(const ClientMessage& value, const base::CodingOptions& options);

}  // namespace varnel::wire
