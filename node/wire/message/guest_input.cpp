#include "node/wire/message/guest_input.h"

#include "base/text/character_properties.h"
#include "base/text/utf8.h"

namespace varnel::wire::GuestInput {
namespace {

using base::text::GeneralCategory;

// What the agent's input box would not show in front of the first visible
// character: a guest could hide a command behind any of these.
bool drawsNothing(char32_t scalar) {
  if (base::text::isWhitespace(scalar) || base::text::isDefaultIgnorable(scalar)) return true;
  switch (base::text::generalCategory(scalar)) {
    case GeneralCategory::SpaceSeparator:
    case GeneralCategory::LineSeparator:
    case GeneralCategory::ParagraphSeparator:
    case GeneralCategory::Control:
    case GeneralCategory::Format:
    case GeneralCategory::NonspacingMark:
    case GeneralCategory::EnclosingMark:
      return true;
    default:
      return false;
  }
}

}  // namespace

bool switchesInputMode(std::string_view text) {
  std::size_t offset = 0;
  while (offset < text.size()) {
    const base::text::Scalar scalar = base::text::decodeScalar(text, offset);
    if (!drawsNothing(scalar.value)) {
      return scalar.value == U'/' || scalar.value == U'!' || scalar.value == U'\uFF0F' ||
             scalar.value == U'\uFF01';
    }
    offset += scalar.length;
  }
  return false;
}

}  // namespace varnel::wire::GuestInput
