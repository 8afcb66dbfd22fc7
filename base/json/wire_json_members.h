#pragma once
// Reading the members of a WireJSON object leniently: a member that is absent,
// or of another kind than asked for, reads as nothing rather than as a fault.
// Tool inputs and transcript records are read this way, since models and older
// writers leave members out or give them other kinds.
//
//   const std::string* path = stringMember(input, "path");    // nullptr when absent
//   std::string command = trimmedStringMember(input, "command");  // "" when absent
//   std::optional<std::int64_t> n = truncatedInteger(input["timeout"]);  // 12.9 → 12
//
// Thread safety: pure functions over const values; safe from any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/wire_json.h"

namespace varnel::base {

// The member when it is a string; nullptr when `object` is not an object (or is
// nullptr), has no such member, or the member is of another kind. An empty
// string is a string.
const std::string* stringMember(const WireJSON& object, std::string_view key);
const std::string* stringMember(const WireJSON* object, std::string_view key);

// A copy of the string member; nothing in the same cases as stringMember.
std::optional<std::string> optionalStringMember(const WireJSON& object, std::string_view key);

// The string member trimmed of whitespace and newlines; the empty text when it
// is absent or not a string.
std::string trimmedStringMember(const WireJSON& object, std::string_view key);

// A number as a 64-bit integer truncated toward zero: an exact integer as it is
// (no trip through a double), a fraction truncated. Nothing for nullptr, for a
// non-number, and when the truncated value lies outside [-2^63, 2^63).
std::optional<std::int64_t> truncatedInteger(const WireJSON* value);

}  // namespace varnel::base
