#pragma once
// Hexadecimal digits: the value of one digit, either case.
//
//   hexDigitValue('7')   // 7
//   hexDigitValue('b')   // 11, as does 'B'
//   hexDigitValue('g')   // -1
//   hexEncoded("\x01\xAB")   // "01ab"
//
// Thread safety: pure functions; safe from any thread.

#include <string>
#include <string_view>

namespace varnel::base::text {

// 0-15 for '0'-'9', 'a'-'f', 'A'-'F'; -1 for any other byte.
constexpr int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Two lower-case digits per byte, high nibble first (digests, random secrets).
std::string hexEncoded(std::string_view bytes);

}  // namespace varnel::base::text
