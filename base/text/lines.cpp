/*
 * Cuts a text into views of its lines in one forward pass. splitLines compares single bytes, while
 * nonEmptyLines decodes whole scalars because some of its newlines take several bytes.
 */
#include "base/text/lines.h"

#include "base/text/character_properties.h"
#include "base/text/utf8.h"

namespace varnel::base::text {

std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    const char c = text[at];
    // Bytes of a multi-byte UTF-8 sequence are all 0x80 or above, so none can be mistaken for a
    // break.
    if (c != '\n' && c != '\r') {
      ++at;
      continue;
    }
    lines.push_back(text.substr(start, at - start));
    at += (c == '\r' && at + 1 < text.size() && text[at + 1] == '\n') ? 2 : 1;
    start = at;
  }
  // Runs even when start equals text.size(), which yields the empty last line.
  lines.push_back(text.substr(start));
  return lines;
}

std::vector<std::string_view> nonEmptyLines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  std::size_t offset = 0;
  while (offset < text.size()) {
    const Scalar scalar = decodeScalar(text, offset);
    if (isNewline(scalar.value)) {
      if (offset > start) lines.push_back(text.substr(start, offset - start));
      start = offset + scalar.length;
    }
    offset += scalar.length;
  }
  // The last line has no newline after it to push it from inside the loop.
  if (offset > start) lines.push_back(text.substr(start, offset - start));
  return lines;
}

}  // namespace varnel::base::text
