/*
 * Lookup and kind check run as one chain in which a missing member and one of the wrong kind both
 * end as nullptr, and the copying and trimming readers build on that.
 */
#include "base/json/wire_json_members.h"

#include <cmath>

#include "base/text/whitespace.h"

namespace varnel::base {

const std::string* stringMember(const WireJSON& object, std::string_view key) {
  const WireJSON* member = object[key];
  return member == nullptr ? nullptr : member->stringValue();
}

const std::string* stringMember(const WireJSON* object, std::string_view key) {
  return object == nullptr ? nullptr : stringMember(*object, key);
}

std::optional<std::string> optionalStringMember(const WireJSON& object, std::string_view key) {
  const std::string* text = stringMember(object, key);
  if (text == nullptr) return std::nullopt;
  return *text;
}

std::string trimmedStringMember(const WireJSON& object, std::string_view key) {
  const std::string* text = stringMember(object, key);
  return text == nullptr ? std::string() : std::string(text::trimmingWhitespaceAndNewlines(*text));
}

std::optional<std::int64_t> truncatedInteger(const WireJSON* value) {
  const WireJSON::Number* number = value == nullptr ? nullptr : value->numberPayload();
  if (number == nullptr) return std::nullopt;
  // This must come before the double path: 9223372036854775807 rounds to 2^63 as a double and
  // would be rejected by the range test.
  if (number->hasExact) return number->exact;
  // Truncating first makes the later cast exact: -12.9 becomes -12, and -0.5 becomes -0.0, which
  // casts to 0.
  const double truncated = std::trunc(number->value);
  // -2^63 is representable; 2^63 is the first value past the range. NaN fails
  // both comparisons, an infinity one of them.
  if (!(truncated >= -9223372036854775808.0 && truncated < 9223372036854775808.0)) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(truncated);
}

}  // namespace varnel::base
