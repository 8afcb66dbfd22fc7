#pragma once
// Base64: standard (RFC 4648 alphabet with "+" and "/", "=" padding) and the
// URL-safe form ("-" and "_", no padding), both decoded strictly.
//
//   base64Encode("hi")                 // "aGk="
//   base64Decode("aGk=")               // "hi"
//   base64Decode("aGk")                // nothing: padding missing
//   base64UrlEncode("\xFB\xFF")        // "-_8"
//
// Strict means one spelling per byte string: a decoder refuses characters
// outside its alphabet (white space and line breaks included), a length that no
// encoding has, padding that is missing, misplaced or present in the URL-safe
// form, and non-zero bits left over in the last character. The empty text is
// valid and decodes to no bytes. Bytes are carried in std::string.
//
// Thread safety: pure functions; safe from any thread.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace varnel::base {

std::string base64Encode(std::string_view bytes);
std::string base64Encode(std::span<const std::uint8_t> bytes);
// The bytes, or nothing when the text is not strict standard Base64.
std::optional<std::string> base64Decode(std::string_view text);

std::string base64UrlEncode(std::string_view bytes);
std::string base64UrlEncode(std::span<const std::uint8_t> bytes);
// The bytes, or nothing when the text is not strict unpadded URL-safe Base64.
std::optional<std::string> base64UrlDecode(std::string_view text);

}  // namespace varnel::base
