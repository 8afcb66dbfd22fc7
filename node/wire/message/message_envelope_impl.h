/*
 * Holds the member definitions that an explicit instantiation turns into code for one message
 * type. Copying, moving, destroying and comparing go straight to the payload variant, while the
 * JSON members go through Self's own wireDecode and wireEncode. Both directions use the same
 * coding options, so a text written here is read back under the same rules.
 */
#pragma once
// The out-of-line members of MessageEnvelope, for the one .cpp of each message that
// instantiates them:
//
//   #include "node/wire/message/message_envelope_impl.h"
//   template class MessageEnvelope<ServerMessage, ServerCases::Payload, ServerCases::Unknown>;
//
// Thread safety: as MessageEnvelope.

#include "base/json/json_writer.h"
#include "node/wire/message/message_envelope.h"
#include "node/wire/vocabulary/wire_coding.h"

namespace varnel::wire {

// Selects the alternative by position, so the unknown case need not come first in the variant, as
// plain default construction would require.
template <class Self, class Cases, class UnknownCase>
MessageEnvelope<Self, Cases, UnknownCase>::MessageEnvelope()
    : payload_(std::in_place_index<caseIndex<UnknownCase, Cases>>) {}

template <class Self, class Cases, class UnknownCase>
MessageEnvelope<Self, Cases, UnknownCase>::MessageEnvelope(const MessageEnvelope& other) = default;

// With noexcept declared, a case whose move throws ends the program.
template <class Self, class Cases, class UnknownCase>
MessageEnvelope<Self, Cases, UnknownCase>::MessageEnvelope(MessageEnvelope&& other) noexcept =
    default;

template <class Self, class Cases, class UnknownCase>
MessageEnvelope<Self, Cases, UnknownCase>& MessageEnvelope<Self, Cases, UnknownCase>::operator=(
    const MessageEnvelope& other) = default;

template <class Self, class Cases, class UnknownCase>
MessageEnvelope<Self, Cases, UnknownCase>& MessageEnvelope<Self, Cases, UnknownCase>::operator=(
    MessageEnvelope&& other) noexcept = default;

template <class Self, class Cases, class UnknownCase>
MessageEnvelope<Self, Cases, UnknownCase>::~MessageEnvelope() = default;

template <class Self, class Cases, class UnknownCase>
bool MessageEnvelope<Self, Cases, UnknownCase>::operator==(const MessageEnvelope& other) const {
  // Variants are equal when they hold the same alternative and its values compare equal.
  return payload_ == other.payload_;
}

template <class Self, class Cases, class UnknownCase>
base::Result<std::string, base::WriteError> MessageEnvelope<Self, Cases, UnknownCase>::encoded()
    const {
  // The downcast requires that Self derives from this very envelope.
  return base::writeJson(wireEncode(static_cast<const Self&>(*this), WireCoding::kOptions),
                         WireCoding::kWriteOptions);
}

template <class Self, class Cases, class UnknownCase>
base::Result<Self, base::DecodeError> MessageEnvelope<Self, Cases, UnknownCase>::decode(
    std::string_view bytes) {
  return base::decodeJson<Self>(bytes, WireCoding::kOptions);
}

}  // namespace varnel::wire
