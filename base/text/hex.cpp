/*
 * Builds lower-case hexadecimal text by looking up each half of a byte in a digit table.
 */
#include "base/text/hex.h"

namespace varnel::base::text {

std::string hexEncoded(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    // Where char is signed, 0xAB would be negative and index before the table; unsigned, it gives
    // 10 then 11, "ab".
    const auto byte = static_cast<unsigned char>(c);
    out.push_back(digits[byte >> 4]);
    out.push_back(digits[byte & 0x0F]);
  }
  return out;
}

}  // namespace varnel::base::text
