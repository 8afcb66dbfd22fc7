#pragma once
// MessageEnvelope: what ClientMessage and ServerMessage have in common, each one value
// per WebSocket text frame: a variant of cases built from any case, asked for its case
// by type, compared, written as its JSON text and read back from one.
//
//   class ServerMessage : public ServerCases,
//                         public MessageEnvelope<ServerMessage, ServerCases::Payload,
//                                                ServerCases::Unknown> { ... };
//   ServerMessage pong = ServerMessage::Pong{};
//   pong.is<ServerMessage::Pong>()                   // true
//   ServerMessage::decode(R"({"type":"pong"})")      // Result<ServerMessage, DecodeError>
//
// Self declares wireDecode and wireEncode next to it (the coding kit's pair); the
// envelope reads and writes through them with the wire's options.
//
// Copying, moving, destroying and comparing touch every case, so they are declared here
// and built once, in the message's .cpp (message_envelope_impl.h and one explicit
// instantiation), rather than in every file that holds a message.
//
// Thread safety: an immutable value once built; encode and compare from any thread.

#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/json/coding.h"
#include "base/result.h"
#include "node/wire/message/case_index.h"

namespace varnel::wire {

template <class Self, class Cases, class UnknownCase>
class MessageEnvelope {
 public:
  // UnknownCase with an empty type: a placeholder for decoders.
  MessageEnvelope();
  // From any case: `ServerMessage message = ServerMessage::Pong{};`
  template <class C>
    requires CaseOf<std::decay_t<C>, Cases>
  MessageEnvelope(C&& value)  // NOLINT: implicit
      : payload_(std::in_place_index<caseIndex<std::decay_t<C>, Cases>>, std::forward<C>(value)) {}

  MessageEnvelope(const MessageEnvelope& other);
  MessageEnvelope(MessageEnvelope&& other) noexcept;
  MessageEnvelope& operator=(const MessageEnvelope& other);
  MessageEnvelope& operator=(MessageEnvelope&& other) noexcept;
  ~MessageEnvelope();

  const Cases& payload() const { return payload_; }
  template <CaseOf<Cases> C>
  bool is() const {
    return payload_.index() == caseIndex<C, Cases>;
  }
  // The case's payload; nullptr for another case.
  template <CaseOf<Cases> C>
  const C* as() const {
    return std::get_if<caseIndex<C, Cases>>(&payload_);
  }

  // The message's JSON text (UTF-8): members in ascending key order, compact, slashes as
  // themselves. Fails only for numbers JSON cannot hold (NaN, infinities); the caller
  // then does not send it.
  base::Result<std::string, base::WriteError> encoded() const;
  // Reads one message from the UTF-8 bytes of a JSON text, dates as milliseconds since
  // 1970. Fails when the text is not a JSON object, has no string "type", or a member of
  // the matched case fails its rule (the error's path names the member).
  static base::Result<Self, base::DecodeError> decode(std::string_view bytes);

  bool operator==(const MessageEnvelope& other) const;

 private:
  Cases payload_;
};

}  // namespace varnel::wire
