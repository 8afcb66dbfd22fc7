#include "base/json/json_utf8.h"

#include <cstdint>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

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

#if defined(__x86_64__) || defined(__i386__)
#define VARNEL_UTF8_SSSE3 1

// Validates 16 bytes a step with byte-pair lookups (the method of Keiser and
// Lemire, "Validating UTF-8 in less than one instruction per byte"): three
// 16-entry tables, indexed by the high and low nibble of the previous byte and
// the high nibble of the current one, each give the set of errors that nibble
// allows; their AND is the errors present. Continuations two and three bytes
// after a 3- or 4-byte lead are then expected rather than errors.
__attribute__((target("ssse3"))) bool isValidUtf8Ssse3(const unsigned char* s, std::size_t n) {
  constexpr std::uint8_t kTooShort = 1 << 0;     // lead followed by a lead or ASCII
  constexpr std::uint8_t kTooLong = 1 << 1;      // ASCII followed by a continuation
  constexpr std::uint8_t kOverlong3 = 1 << 2;    // E0 80..9F
  constexpr std::uint8_t kTooLarge = 1 << 3;     // F4 90.., F5..
  constexpr std::uint8_t kSurrogate = 1 << 4;    // ED A0..BF
  constexpr std::uint8_t kOverlong2 = 1 << 5;    // C0, C1
  constexpr std::uint8_t kTooLarge1000 = 1 << 6; // F5.. 80..8F
  constexpr std::uint8_t kOverlong4 = 1 << 6;    // F0 80..8F
  constexpr std::uint8_t kTwoContinuations = 1 << 7;
  constexpr std::uint8_t kCarry = kTooShort | kTooLong | kTwoContinuations;
  const auto c = [](int value) { return static_cast<char>(value); };

  const __m128i byte1High = _mm_setr_epi8(
      c(kTooLong), c(kTooLong), c(kTooLong), c(kTooLong), c(kTooLong), c(kTooLong),
      c(kTooLong), c(kTooLong), c(kTwoContinuations), c(kTwoContinuations),
      c(kTwoContinuations), c(kTwoContinuations), c(kTooShort | kOverlong2), c(kTooShort),
      c(kTooShort | kOverlong3 | kSurrogate),
      c(kTooShort | kTooLarge | kTooLarge1000 | kOverlong4));
  constexpr int kLarge = kCarry | kTooLarge | kTooLarge1000;
  const __m128i byte1Low = _mm_setr_epi8(
      c(kCarry | kOverlong3 | kOverlong2 | kOverlong4), c(kCarry | kOverlong2), c(kCarry),
      c(kCarry), c(kCarry | kTooLarge), c(kLarge), c(kLarge), c(kLarge), c(kLarge), c(kLarge),
      c(kLarge), c(kLarge), c(kLarge), c(kLarge | kSurrogate), c(kLarge), c(kLarge));
  constexpr int kCont = kTooLong | kOverlong2 | kTwoContinuations;
  const __m128i byte2High = _mm_setr_epi8(
      c(kTooShort), c(kTooShort), c(kTooShort), c(kTooShort), c(kTooShort), c(kTooShort),
      c(kTooShort), c(kTooShort), c(kCont | kOverlong3 | kTooLarge1000 | kOverlong4),
      c(kCont | kOverlong3 | kTooLarge), c(kCont | kSurrogate | kTooLarge),
      c(kCont | kSurrogate | kTooLarge), c(kTooShort), c(kTooShort), c(kTooShort),
      c(kTooShort));
  // Lead bytes in the last three places that need more bytes than remain.
  const __m128i incompleteLimit =
      _mm_setr_epi8(c(0xFF), c(0xFF), c(0xFF), c(0xFF), c(0xFF), c(0xFF), c(0xFF), c(0xFF),
                    c(0xFF), c(0xFF), c(0xFF), c(0xFF), c(0xFF), c(0xEF), c(0xDF), c(0xBF));
  const __m128i lowNibble = _mm_set1_epi8(0x0F);

  __m128i error = _mm_setzero_si128();
  __m128i previous = _mm_setzero_si128();
  __m128i previousIncomplete = _mm_setzero_si128();
  std::size_t i = 0;
  alignas(16) unsigned char tail[16] = {};
  for (;;) {
    __m128i input;
    if (i + 16 <= n) {
      input = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
    } else if (i < n) {
      // The last bytes, padded with ASCII zeros: a sequence cut short at the
      // end shows as a lead followed by ASCII.
      std::memcpy(tail, s + i, n - i);
      input = _mm_load_si128(reinterpret_cast<const __m128i*>(tail));
    } else {
      break;
    }
    i += 16;
    if (_mm_movemask_epi8(input) == 0) {
      error = _mm_or_si128(error, previousIncomplete);
      previousIncomplete = _mm_setzero_si128();
      previous = input;
      continue;
    }
    const __m128i prev1 = _mm_alignr_epi8(input, previous, 15);
    const __m128i prev2 = _mm_alignr_epi8(input, previous, 14);
    const __m128i prev3 = _mm_alignr_epi8(input, previous, 13);
    const __m128i high1 = _mm_shuffle_epi8(byte1High, _mm_and_si128(_mm_srli_epi16(prev1, 4), lowNibble));
    const __m128i low1 = _mm_shuffle_epi8(byte1Low, _mm_and_si128(prev1, lowNibble));
    const __m128i high2 = _mm_shuffle_epi8(byte2High, _mm_and_si128(_mm_srli_epi16(input, 4), lowNibble));
    const __m128i special = _mm_and_si128(_mm_and_si128(high1, low1), high2);
    const __m128i third = _mm_subs_epu8(prev2, _mm_set1_epi8(static_cast<char>(0xE0 - 0x80)));
    const __m128i fourth = _mm_subs_epu8(prev3, _mm_set1_epi8(static_cast<char>(0xF0 - 0x80)));
    const __m128i expected =
        _mm_and_si128(_mm_or_si128(third, fourth), _mm_set1_epi8(static_cast<char>(0x80)));
    error = _mm_or_si128(error, _mm_xor_si128(expected, special));
    previousIncomplete = _mm_subs_epu8(input, incompleteLimit);
    previous = input;
  }
  error = _mm_or_si128(error, previousIncomplete);
  return _mm_movemask_epi8(_mm_cmpeq_epi8(error, _mm_setzero_si128())) == 0xFFFF;
}
#endif

std::size_t scalarValidPrefix(const unsigned char* s, std::size_t n) {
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

}  // namespace

std::size_t validUtf8Prefix(std::string_view bytes) {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
#if defined(VARNEL_UTF8_SSSE3)
  // Long texts are checked 16 bytes a step; only an ill-formed one is walked
  // again to find where it goes wrong.
  static const bool hasSsse3 = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("ssse3") != 0;
  }();
  if (n >= 32 && hasSsse3 && isValidUtf8Ssse3(s, n)) return n;
#endif
  return scalarValidPrefix(s, n);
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
