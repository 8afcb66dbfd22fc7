#include "base/json/json_utf8.h"

#include <cstdint>
#include <cstring>

namespace varnel::base {
namespace {

// The length of the well-formed sequence that starts at s[0] (1 to 4), or 0 when
// the bytes there do not form one; then `subpart` is the length of the maximal
// subpart to replace (at least 1). Ranges after the lead byte follow the table of
// well-formed byte sequences: E0 needs A0..BF next (no overlongs), ED needs 80..9F
// (no surrogates), F0 needs 90..BF, F4 needs 80..8F (nothing above U+10FFFF).
inline std::size_t sequenceLength(const unsigned char* s, std::size_t n, std::size_t& subpart) {
  const unsigned char lead = s[0];
  std::size_t length;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead < 0x80) return 1;
  if (lead < 0xC2) {
    subpart = 1;
    return 0;
  }
  if (lead < 0xE0) {
    length = 2;
  } else if (lead < 0xF0) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead < 0xF5) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    subpart = 1;
    return 0;
  }
  for (std::size_t i = 1; i < length; ++i) {
    if (i >= n || s[i] < low || s[i] > high) {
      subpart = i;
      return 0;
    }
    low = 0x80;
    high = 0xBF;
  }
  return length;
}

}  // namespace

std::size_t validUtf8Prefix(std::string_view bytes) {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    // Runs of ASCII are the common case even in text that holds other scripts.
    while (i + 8 <= n) {
      std::uint64_t word;
      std::memcpy(&word, s + i, 8);
      if (word & 0x8080808080808080ull) break;
      i += 8;
    }
    if (i >= n) break;
    if (s[i] < 0x80) {
      ++i;
      continue;
    }
    std::size_t subpart = 0;
    const std::size_t length = sequenceLength(s + i, n - i, subpart);
    if (length == 0) return i;
    i += length;
  }
  return n;
}

void appendUtf8Repaired(std::string& out, std::string_view bytes) {
  static constexpr char kReplacement[] = "\xEF\xBF\xBD";
  out.reserve(out.size() + bytes.size() + 8);
  while (!bytes.empty()) {
    const std::size_t good = validUtf8Prefix(bytes);
    out.append(bytes.data(), good);
    bytes.remove_prefix(good);
    if (bytes.empty()) break;
    std::size_t subpart = 1;
    sequenceLength(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), subpart);
    out.append(kReplacement, 3);
    bytes.remove_prefix(subpart);
  }
}

}  // namespace varnel::base
