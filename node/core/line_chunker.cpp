#include "node/core/line_chunker.h"

#include "base/text/utf8.h"

namespace varnel::core::LineChunker {

Chunks byteLines(std::string_view bytes, std::string_view carry) {
  std::string input(carry);
  input.append(bytes);
  Chunks out;
  const std::size_t last = input.rfind('\n');
  if (last == std::string::npos) {
    out.carry = std::move(input);
    return out;
  }
  std::size_t at = 0;
  while (at < last) {
    std::size_t end = input.find('\n', at);
    if (end > at) out.lines.push_back(input.substr(at, end - at));
    at = end + 1;
  }
  out.carry = input.substr(last + 1);
  return out;
}

Chunks split(std::string_view bytes, std::string_view carry) {
  Chunks out = byteLines(bytes, carry);
  for (std::string& line : out.lines) line = base::text::decodeUtf8Lossy(line);
  return out;
}

}  // namespace varnel::core::LineChunker
