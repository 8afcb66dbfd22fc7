#pragma once
// ServerMessage: everything a node says to a client, one value per WebSocket text
// frame. A message is one flat JSON object whose "type" names its case; the other
// members carry the case's payload. The node encodes these for its clients and,
// when it is itself the client of another node, decodes them.
//
//   ServerMessage pong = ServerMessage::Pong{};
//   MUST(pong.encoded())                               // {"type":"pong"}
//   auto reply = ServerMessage::decode(R"({"type":"error"})");
//   reply.value().as<ServerMessage::Error>()->message  // "" (absent means empty)
//
// Each case is a struct below; its type string and members are one row of the
// envelope's table (server_message.cpp). A "type" that names no case decodes as
// Unknown holding the received string (never an error) and re-encodes as
// {"type": that string} alone. Type strings match exactly (case-sensitive).
//
// Writing: members in ascending key order, compact, slashes as themselves, dates
// as milliseconds since 1970, UUIDs upper-case.
//
// Thread safety: an immutable value once built; encode and compare from any thread.

#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/json/coding.h"
#include "base/result.h"
#include "node/wire/wire_hello.h"

namespace varnel::wire {

class ServerMessage {
 public:
  // ---- the cases ----

  // "hello": the first message after a successful "auth".
  struct Hello {
    WireHello hello{};
    bool operator==(const Hello&) const = default;
  };
  // "unauthorized": authentication failed or is still missing (ConnectionText).
  struct Unauthorized {
    std::string reason{};
    bool operator==(const Unauthorized&) const = default;
  };
  // "error": a client message that could not be read (ConnectionText).
  struct Error {
    std::string message{};
    bool operator==(const Error&) const = default;
  };
  // Any type string that names no case; only the string is kept.
  struct Unknown {
    std::string type{};
    bool operator==(const Unknown&) const = default;
  };
  // "pong": the answer to "ping".
  struct Pong {
    bool operator==(const Pong&) const = default;
  };

  using Payload = std::variant<Hello, Unauthorized, Error, Unknown, Pong>;

  // Unknown with an empty type: a placeholder for decoders.
  ServerMessage() : payload_(Unknown{}) {}
  // From any case: `ServerMessage message = ServerMessage::Pong{};`
  template <class C>
    requires std::is_constructible_v<Payload, C&&> &&
             (!std::is_same_v<std::decay_t<C>, ServerMessage>)
  ServerMessage(C&& value) : payload_(std::forward<C>(value)) {}  // NOLINT: implicit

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

  // The message's JSON text (UTF-8). Fails only for numbers JSON cannot hold (NaN,
  // infinities); the caller then does not send it.
  base::Result<std::string, base::WriteError> encoded() const;
  // Reads one message from the UTF-8 bytes of a JSON text, dates as milliseconds
  // since 1970. Fails when the text is not a JSON object, has no string "type", or
  // a member of the matched case fails its rule.
  static base::Result<ServerMessage, base::DecodeError> decode(std::string_view bytes);

  bool operator==(const ServerMessage&) const = default;

 private:
  Payload payload_;
};

void wireDecode(const base::WireJSON& value, const base::CodingOptions& options,
                ServerMessage& out);
base::WireJSON wireEncode(const ServerMessage& value, const base::CodingOptions& options);

}  // namespace varnel::wire
