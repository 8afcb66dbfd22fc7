#pragma once
// Message samples: one well-filled message of every case of both envelopes, for
// the round-trip tables, the cross-language golden check and the fuzzers' seed
// corpora. Test code only (linked into the wire tests and the golden program,
// never into the node).
//
//   for (const ServerMessage& m : samples::serverMessages()) check(m);
//
// Server samples are written by hand: nested records with their lists and optional
// members filled, non-ASCII text (Hangul, an emoji outside the BMP), slashes,
// UUIDs with letters and dates of this decade in milliseconds.
//
// Client samples are found from the envelope itself, so that a new case joins
// without a change here: every alternative of ClientMessage::Payload, every
// command of the cases that carry a device-network or power command and every
// decision of the permission answer is built with its default values and then
// filled: each empty text, nil UUID, zero, false, empty list or object, and each
// absent member of the envelope's key vocabulary, is given a richer value when
// the message still decodes to a value that writes back exactly that JSON (so a
// value the case cannot hold is never kept).
//
// Thread safety: pure functions; safe from any thread.

#include <string_view>
#include <vector>

#include "node/wire/message/client_message.h"
#include "node/wire/message/server_message.h"

namespace varnel::wire::samples {

// One message per ServerMessage case, in case order (Unknown holds a type string
// no case has).
std::vector<ServerMessage> serverMessages();

// At least one message per ClientMessage case (one per command for the net and
// power cases, one per decision for the permission answer), in case order,
// Unknown last.
std::vector<ClientMessage> clientMessages();

// The type strings of `types` that no message of `messages` carries; empty when
// every type is covered.
std::vector<std::string_view> uncoveredTypes(std::span<const std::string_view> types,
                                             std::span<const std::string_view> carried);

}  // namespace varnel::wire::samples
