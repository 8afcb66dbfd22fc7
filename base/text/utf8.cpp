#include "base/text/utf8.h"

#include <cstring>

namespace varnel::base::text {
namespace {

bool isContinuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// The range the second byte of a sequence must fall in, by lead byte (the
// well-formed byte sequences table of the Unicode standard). The third and
// fourth bytes are always 80..BF. This is what rules out overlong forms,
// surrogates and values above U+10FFFF.
struct LeadRule {
  unsigned char length;  // 0: not a lead byte
  unsigned char secondLow;
  unsigned char secondHigh;
};

LeadRule leadRule(unsigned char lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return {2, 0x80, 0xBF};
  if (lead == 0xE0) return {3, 0xA0, 0xBF};
  if (lead == 0xED) return {3, 0x80, 0x9F};
  if (lead >= 0xE1 && lead <= 0xEF) return {3, 0x80, 0xBF};
  if (lead == 0xF0) return {4, 0x90, 0xBF};
  if (lead >= 0xF1 && lead <= 0xF3) return {4, 0x80, 0xBF};
  if (lead == 0xF4) return {4, 0x80, 0x8F};
  return {0, 0, 0};  // 80..C1 and F5..FF never start a sequence
}

// Length of the leading run of ASCII bytes, eight at a time where it can.
std::size_t asciiPrefix(std::string_view bytes) {
  std::size_t i = 0;
  const std::size_t size = bytes.size();
  while (i + 8 <= size) {
    std::uint64_t block;
    std::memcpy(&block, bytes.data() + i, 8);
    if (block & 0x8080808080808080ull) break;
    i += 8;
  }
  while (i < size && static_cast<unsigned char>(bytes[i]) < 0x80) ++i;
  return i;
}

}  // namespace

namespace detail {

Scalar decodeNonAscii(std::string_view text, std::size_t offset) {
  const auto lead = static_cast<unsigned char>(text[offset]);
  const LeadRule rule = leadRule(lead);
  if (rule.length == 0) return Scalar{kReplacementCharacter, offset, 1, false};
  char32_t value = lead & (0xFF >> (rule.length + 1));
  for (std::size_t i = 1; i < rule.length; ++i) {
    // A subpart ends at the first byte that cannot continue it (or at the end of
    // the text); that byte is not part of it and is decoded afresh.
    if (offset + i >= text.size()) return Scalar{kReplacementCharacter, offset, i, false};
    const auto byte = static_cast<unsigned char>(text[offset + i]);
    const unsigned char low = i == 1 ? rule.secondLow : 0x80;
    const unsigned char high = i == 1 ? rule.secondHigh : 0xBF;
    if (byte < low || byte > high) return Scalar{kReplacementCharacter, offset, i, false};
    value = (value << 6) | (byte & 0x3F);
  }
  return Scalar{value, offset, rule.length, true};
}

}  // namespace detail

Scalar decodeScalarBefore(std::string_view text, std::size_t end) {
  // Step back over at most three continuation bytes to a candidate start. The
  // forward decoder restarts at every byte that is not a continuation byte, so
  // when the sequence decoded from there ends exactly at `end` it is the one the
  // forward decoder gives; otherwise the last byte is a subpart of its own.
  std::size_t start = end - 1;
  for (int steps = 0; steps < 3 && start > 0 &&
                      isContinuation(static_cast<unsigned char>(text[start]));
       ++steps) {
    --start;
  }
  const Scalar candidate = decodeScalar(text, start);
  if (candidate.offset + candidate.length == end) return candidate;
  // Walk forward from the candidate: the subparts between it and `end` are
  // decoded exactly as the forward decoder would split them.
  Scalar last = candidate;
  std::size_t at = candidate.offset + candidate.length;
  while (at < end) {
    last = decodeScalar(text, at);
    at += last.length;
  }
  return last;
}

std::optional<std::size_t> firstInvalidUtf8(std::string_view bytes) {
  std::size_t i = asciiPrefix(bytes);
  while (i < bytes.size()) {
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      i += asciiPrefix(bytes.substr(i));
      continue;
    }
    const Scalar scalar = detail::decodeNonAscii(bytes, i);
    if (!scalar.valid) return i;
    i += scalar.length;
  }
  return std::nullopt;
}

bool isAscii(std::string_view text) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

bool isValidUtf8(std::string_view bytes) { return !firstInvalidUtf8(bytes).has_value(); }

std::string decodeUtf8Lossy(std::string_view bytes) {
  const auto bad = firstInvalidUtf8(bytes);
  if (!bad) return std::string(bytes);
  std::string out(bytes.substr(0, *bad));
  out.reserve(bytes.size() + 8);
  std::size_t i = *bad;
  while (i < bytes.size()) {
    const Scalar scalar = decodeScalar(bytes, i);
    if (scalar.valid) {
      out.append(bytes.substr(i, scalar.length));
    } else {
      appendUtf8(out, kReplacementCharacter);
    }
    i += scalar.length;
  }
  return out;
}

void appendUtf8(std::string& out, char32_t scalar) {
  if (!isScalarValue(scalar)) scalar = kReplacementCharacter;
  if (scalar < 0x80) {
    out.push_back(static_cast<char>(scalar));
  } else if (scalar < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (scalar >> 6)));
    out.push_back(static_cast<char>(0x80 | (scalar & 0x3F)));
  } else if (scalar < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (scalar >> 12)));
    out.push_back(static_cast<char>(0x80 | ((scalar >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (scalar & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (scalar >> 18)));
    out.push_back(static_cast<char>(0x80 | ((scalar >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((scalar >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (scalar & 0x3F)));
  }
}

std::string encodeUtf8(char32_t scalar) {
  std::string out;
  appendUtf8(out, scalar);
  return out;
}

std::size_t scalarCount(std::string_view text) {
  std::size_t count = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t ascii = asciiPrefix(text.substr(i));
    count += ascii;
    i += ascii;
    if (i >= text.size()) break;
    i += detail::decodeNonAscii(text, i).length;
    ++count;
  }
  return count;
}

}  // namespace varnel::base::text
