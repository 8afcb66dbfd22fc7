/*
 * Converts bytes to Base64 text and back for two alphabets that differ in their last two
 * characters. The public functions only choose alphabet and padding; one encoder and one decoder
 * do the work, moving 3 bytes or 4 characters at a time through a 24-bit group. The decoder takes
 * text without padding, so base64Decode checks the length and strips "=" first, while
 * base64UrlDecode passes its text straight on.
 */
#include "base/base64.h"

#include <array>

namespace varnel::base {
namespace {

constexpr std::string_view kStandard =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlSafe =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

enum class Padding { Yes, No };

// Lies outside the valid values 0 to 63, so it cannot be mistaken for a decoded character.
constexpr std::uint8_t kInvalid = 0xFF;

constexpr std::array<std::uint8_t, 256> decodeTable(std::string_view alphabet) {
  std::array<std::uint8_t, 256> table{};
  for (auto& entry : table) entry = kInvalid;
  for (std::size_t i = 0; i < alphabet.size(); ++i) {
    // The cast keeps the index in 0 to 255 where char is signed; lookups in the decoder do the
    // same.
    table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
  }
  return table;
}

constexpr auto kStandardTable = decodeTable(kStandard);
constexpr auto kUrlSafeTable = decodeTable(kUrlSafe);

std::string encode(const unsigned char* bytes, std::size_t size, std::string_view alphabet,
                   Padding padding) {
  std::string out;
  // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters. Unpadded output may be
  // shorter.
  out.reserve((size + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= size; i += 3) {
    const std::uint32_t group = std::uint32_t{bytes[i]} << 16 | std::uint32_t{bytes[i + 1]} << 8 |
                                bytes[i + 2];
    out.push_back(alphabet[group >> 18]);
    out.push_back(alphabet[(group >> 12) & 0x3F]);
    out.push_back(alphabet[(group >> 6) & 0x3F]);
    out.push_back(alphabet[group & 0x3F]);
  }
  const std::size_t rest = size - i;
  if (rest == 0) return out;
  // The missing bytes count as zero. "hi" gives 0x686900, whose first three sextets 26, 6 and 36
  // are "aGk"; padding then adds "=".
  std::uint32_t group = std::uint32_t{bytes[i]} << 16;
  if (rest == 2) group |= std::uint32_t{bytes[i + 1]} << 8;
  out.push_back(alphabet[group >> 18]);
  out.push_back(alphabet[(group >> 12) & 0x3F]);
  if (rest == 2) out.push_back(alphabet[(group >> 6) & 0x3F]);
  if (padding == Padding::Yes) out.append(rest == 1 ? "==" : "=");
  return out;
}

// Decodes `text` whose padding (if any) has already been checked and removed.
// A final group of 2 or 3 characters carries 1 or 2 bytes; the bits beyond them
// must be zero, otherwise two texts would decode to the same bytes.
std::optional<std::string> decodeUnpadded(std::string_view text,
                                          const std::array<std::uint8_t, 256>& table) {
  // A single leftover character holds 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  std::size_t i = 0;
  for (; i + 4 <= text.size(); i += 4) {
    std::uint32_t group = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const std::uint8_t value = table[static_cast<unsigned char>(text[i + k])];
      if (value == kInvalid) return std::nullopt;
      group = group << 6 | value;
    }
    out.push_back(static_cast<char>(group >> 16));
    out.push_back(static_cast<char>((group >> 8) & 0xFF));
    out.push_back(static_cast<char>(group & 0xFF));
  }
  const std::size_t rest = text.size() - i;
  if (rest == 0) return out;
  std::uint32_t group = 0;
  for (std::size_t k = 0; k < rest; ++k) {
    const std::uint8_t value = table[static_cast<unsigned char>(text[i + k])];
    if (value == kInvalid) return std::nullopt;
    // Shifts of 18, 12 and 6 put the characters where a full group would have them, so the bytes
    // come out at the same positions.
    group |= std::uint32_t{value} << (18 - 6 * k);
  }
  if (rest == 2) {
    if (group & 0xFFFF) return std::nullopt;
    out.push_back(static_cast<char>(group >> 16));
  } else {
    // "aGk" leaves 0x686900 and passes; "aGl" leaves 0x686940, whose low byte 0x40 is not zero, so
    // it is refused.
    if (group & 0xFF) return std::nullopt;
    out.push_back(static_cast<char>(group >> 16));
    out.push_back(static_cast<char>((group >> 8) & 0xFF));
  }
  return out;
}

// Unsigned bytes keep values from 0x80 up from being sign-extended when encode widens them.
const unsigned char* data(std::string_view bytes) {
  return reinterpret_cast<const unsigned char*>(bytes.data());
}

}  // namespace

std::string base64Encode(std::string_view bytes) {
  return encode(data(bytes), bytes.size(), kStandard, Padding::Yes);
}

std::string base64Encode(std::span<const std::uint8_t> bytes) {
  return encode(bytes.data(), bytes.size(), kStandard, Padding::Yes);
}

std::optional<std::string> base64Decode(std::string_view text) {
  // With a total length divisible by 4, removing one "=" leaves a last group of 3 characters and
  // removing two leaves 2, so the padding count needs no separate check.
  if (text.size() % 4 != 0) return std::nullopt;
  // Padding: at most two "=", only at the very end, and exactly as many as the
  // last group needs ("==" after two characters, "=" after three).
  std::size_t padding = 0;
  // The size test comes before the index, which keeps empty text from being read.
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') {
    ++padding;
  }
  // A third "=" (or one anywhere else) is not in the alphabet and fails below.
  return decodeUnpadded(text.substr(0, text.size() - padding), kStandardTable);
}

std::string base64UrlEncode(std::string_view bytes) {
  return encode(data(bytes), bytes.size(), kUrlSafe, Padding::No);
}

std::string base64UrlEncode(std::span<const std::uint8_t> bytes) {
  return encode(bytes.data(), bytes.size(), kUrlSafe, Padding::No);
}

// "=" is not in this alphabet, so padded text is refused by the table lookup or the length check.
std::optional<std::string> base64UrlDecode(std::string_view text) {
  return decodeUnpadded(text, kUrlSafeTable);
}

}  // namespace varnel::base
