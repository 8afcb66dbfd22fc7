#include "base/text/whitespace.h"

#include "base/text/character_properties.h"

namespace varnel::base::text {

std::string_view trimmingWhitespace(std::string_view text) {
  return trimming(text, isInlineWhitespace);
}

std::string_view trimmingWhitespaceAndNewlines(std::string_view text) {
  return trimming(text, isWhitespace);
}

std::string removingWhitespace(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const Scalar& scalar : Utf8Scalars(text)) {
    if (isWhitespace(scalar.value)) continue;
    // Copy the bytes as they are; an ill-formed subpart stays as it was rather
    // than being repaired behind the caller's back.
    out.append(text.substr(scalar.offset, scalar.length));
  }
  return out;
}

}  // namespace varnel::base::text
