/*
 * Cuts incoming bytes at line feeds in byteLines, which returns the unfinished tail for the caller
 * to pass into the next call; split runs the same cut and then makes each line valid UTF-8.
 */
#include "node/core/transcript/line_chunker.h"

#include <utility>

#include "base/text/utf8.h"

namespace varnel::core::LineChunker {

ByteLines byteLines(std::string_view bytes, std::string carry) {
  ByteLines out;
  const std::size_t last = bytes.rfind('\n');
  if (last == std::string_view::npos) {
    carry.append(bytes);
    out.carry = std::move(carry);
    return out;
  }
  std::size_t start = 0;
  if (!carry.empty()) {
    // The carried line ends at the first line feed of the new bytes.
    const std::size_t first = bytes.find('\n');
    carry.append(bytes.substr(0, first));
    if (!carry.empty()) out.lines.push_back(std::move(carry));
    start = first + 1;
  }
  // start never passes last here, so find always meets a line feed.
  while (start <= last) {
    const std::size_t end = bytes.find('\n', start);
    if (end > start) out.lines.emplace_back(bytes.substr(start, end - start));
    start = end + 1;
  }
  out.carry.assign(bytes.substr(last + 1));
  return out;
}

TextLines split(std::string_view bytes, std::string carry) {
  ByteLines raw = byteLines(bytes, std::move(carry));
  TextLines out;
  out.lines.reserve(raw.lines.size());
  for (std::string& line : raw.lines) {
    // Only complete lines are decoded; the carry stays raw, since it may end inside a character.
    out.lines.push_back(base::text::isValidUtf8(line) ? std::move(line)
                                                      : base::text::decodeUtf8Lossy(line));
  }
  out.carry = std::move(raw.carry);
  return out;
}

}  // namespace varnel::core::LineChunker
