/*
 * Translates lengths, offsets and whole texts between UTF-8 bytes and UTF-16 code units. The
 * offset functions walk from the start of the text, advancing a byte position and a unit count
 * together one scalar at a time, so each call costs time in proportion to the distance walked. All
 * reading of UTF-8 goes through the decoder in utf8.h, which keeps counts and conversions in step
 * on ill-formed input.
 */
#include "base/text/utf16.h"

#include "base/text/utf8.h"

namespace varnel::base::text {
namespace {

std::size_t unitsOf(char32_t scalar) { return scalar >= 0x10000 ? 2 : 1; }

}  // namespace

std::size_t utf16Length(std::string_view text) {
  std::size_t units = 0;
  for (const Scalar& scalar : Utf8Scalars(text)) units += unitsOf(scalar.value);
  return units;
}

std::size_t utf16OffsetOfByte(std::string_view text, std::size_t byteOffset) {
  std::size_t units = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    const Scalar scalar = decodeScalar(text, at);
    // In "a😀b" the emoji fills bytes 1 to 4, so byteOffset 2 stops here with one unit, and 5
    // counts it for three.
    if (at + scalar.length > byteOffset) break;
    units += unitsOf(scalar.value);
    at += scalar.length;
  }
  return units;
}

std::optional<std::size_t> exactByteOffsetFromUtf16(std::string_view text,
                                                    std::size_t utf16Offset) {
  std::size_t units = 0;
  std::size_t at = 0;
  while (units < utf16Offset) {
    if (at >= text.size()) return std::nullopt;
    const Scalar scalar = decodeScalar(text, at);
    units += unitsOf(scalar.value);
    at += scalar.length;
  }
  // A surrogate pair can overshoot the target: in "a😀b", offset 2 takes units from 1 to 3.
  if (units != utf16Offset) return std::nullopt;
  return at;
}

std::size_t byteOffsetFromUtf16(std::string_view text, std::size_t utf16Offset,
                                Rounding rounding) {
  std::size_t units = 0;
  std::size_t at = 0;
  while (units < utf16Offset && at < text.size()) {
    const Scalar scalar = decodeScalar(text, at);
    const std::size_t next = units + unitsOf(scalar.value);
    // For offset 2 in "a😀b", at is 1 and the length 4, so Down gives 1 and Up gives 5.
    if (next > utf16Offset) return rounding == Rounding::Down ? at : at + scalar.length;
    units = next;
    at += scalar.length;
  }
  return at;
}

std::u16string toUtf16(std::string_view text) {
  std::u16string out;
  // Enough for any input, since no scalar takes more UTF-16 units than UTF-8 bytes.
  out.reserve(text.size());
  for (const Scalar& scalar : Utf8Scalars(text)) {
    if (scalar.value >= 0x10000) {
      // U+1F600 leaves 0xF600: the top ten bits, 0x3D, give 0xD83D and the low ten, 0x200, give
      // 0xDE00.
      const char32_t v = scalar.value - 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (v >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (v & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(scalar.value));
    }
  }
  return out;
}

std::string fromUtf16Lossy(std::u16string_view units) {
  std::string out;
  out.reserve(units.size());
  for (std::size_t i = 0; i < units.size(); ++i) {
    const char16_t unit = units[i];
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
        units[i + 1] <= 0xDFFF) {
      appendUtf8(out, 0x10000 + ((char32_t(unit) - 0xD800) << 10) + (units[i + 1] - 0xDC00));
      // Skips the low half already used; otherwise it would be read as unpaired and add a U+FFFD.
      ++i;
    } else {
      // A lone surrogate is not a scalar: appendUtf8 writes U+FFFD for it.
      appendUtf8(out, unit);
    }
  }
  return out;
}

}  // namespace varnel::base::text
