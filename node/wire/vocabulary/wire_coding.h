#pragma once
// WireCoding: the JSON form every message and record of the wire protocol shares:
// members in ascending key order, compact, slashes not escaped, dates as
// milliseconds since 1970, UUIDs upper-case when written (either case read).
//
//   std::string text = MUST(wire::encodeWire(message));
//   auto decoded = wire::decodeWire<WireHello>(text);
//
// Thread safety: stateless; safe from any thread (there is no shared encoder
// object to guard: the options are constants).

#include <string>
#include <string_view>

#include "base/json/coding.h"

namespace varnel::wire {

using base::CodingOptions;
using base::DecodeError;
using base::WireJSON;
using base::WriteError;

namespace WireCoding {
// Dates as milliseconds since 1970.
inline constexpr CodingOptions kOptions{base::DateForm::Milliseconds1970};
// Sorted keys, slashes as themselves, compact.
inline constexpr base::WriteOptions kWriteOptions{base::KeyOrder::Sorted, base::SlashStyle::Plain,
                                                  base::Layout::Compact};
}  // namespace WireCoding

// Encodes a wire value to its JSON text. Fails only for numbers JSON cannot hold.
template <class T>
base::Result<std::string, WriteError> encodeWire(const T& value) {
  return base::writeJson(wireEncode(value, WireCoding::kOptions), WireCoding::kWriteOptions);
}

// Parses strictly and decodes a wire value from JSON text.
template <class T>
base::Result<T, DecodeError> decodeWire(std::string_view text) {
  return base::decodeJson<T>(text, WireCoding::kOptions);
}

}  // namespace varnel::wire
