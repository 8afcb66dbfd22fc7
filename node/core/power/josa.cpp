#include "node/core/power/josa.h"

#include <cstdint>
#include <vector>

namespace varnel::core {
namespace {

// The code points of `text` (invalid sequences give U+FFFD).
std::vector<char32_t> codePoints(std::string_view text) {
  std::vector<char32_t> points;
  for (std::size_t i = 0; i < text.size();) {
    auto byte = static_cast<unsigned char>(text[i]);
    int length = byte < 0x80 ? 1 : (byte >> 5) == 6 ? 2 : (byte >> 4) == 14 ? 3 : (byte >> 3) == 30 ? 4 : 0;
    if (length == 0 || i + length > text.size()) {
      points.push_back(0xFFFD);
      ++i;
      continue;
    }
    char32_t point = length == 1 ? byte : byte & (0x7F >> length);
    for (int k = 1; k < length; ++k) point = (point << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    points.push_back(point);
    i += static_cast<std::size_t>(length);
  }
  return points;
}

// Horizontal white space: tab and the Unicode space separators; line breaks are not.
bool isHorizontalSpace(char32_t c) {
  return c == U'\t' || c == U' ' || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string choose(std::optional<bool> consonant, const char* with, const char* without) {
  if (!consonant) return std::string(with) + "(" + without + ")";
  return *consonant ? with : without;
}

}  // namespace

std::optional<bool> Josa::endsWithConsonant(std::string_view word) {
  auto points = codePoints(word);
  while (!points.empty() && isHorizontalSpace(points.back())) points.pop_back();
  std::size_t start = 0;
  while (start < points.size() && isHorizontalSpace(points[start])) ++start;
  if (start >= points.size()) return std::nullopt;
  char32_t last = points.back();
  if (last >= 0xAC00 && last <= 0xD7A3) return (last - 0xAC00) % 28 != 0;
  if (last >= U'0' && last <= U'9') {
    static constexpr bool kDigits[] = {true, true, false, true, false, false, true, true, true, false};
    return kDigits[last - U'0'];
  }
  if (last >= U'A' && last <= U'Z') return last == U'L' || last == U'M' || last == U'N' || last == U'R';
  return std::nullopt;
}

std::string Josa::objectParticle(std::string_view word) {
  return choose(endsWithConsonant(word), "을", "를");
}

std::string Josa::withParticle(std::string_view word) {
  return choose(endsWithConsonant(word), "과", "와");
}

}  // namespace varnel::core
