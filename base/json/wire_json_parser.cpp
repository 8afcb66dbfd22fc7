// The strict JSON parser behind WireJSON::parse.
//
// Input: the caller's bytes, read in place; nothing is copied except string
// contents (and only those that hold escapes or ill-formed UTF-8 pass through a
// buffer). Rules, in brief:
//   - whitespace is exactly space, tab, line feed and carriage return;
//   - a trailing comma before ] or } is accepted;
//   - the first occurrence of a key wins; later duplicates are still validated;
//   - containers nest at most 256 deep (the top-level one is at depth 1);
//   - ill-formed UTF-8 inside strings becomes U+FFFD (maximal subparts), never an error;
//   - a lone surrogate escape is a fault, or U+FFFD when the caller asks (LoneSurrogates);
//   - every fault stops the parse with a byte offset and one of twenty Korean reasons.
// A field tree limits which members are built; the others are skipped, which
// validates exactly what reading would (same reasons, same offsets) but builds
// nothing.
//
// Numbers keep the exact 64-bit integer beside the double when the text has no
// fraction and no exponent and fits in int64. "-0" is negative zero and carries no
// exact integer, so the writer can give it back as "-0" (integerValue() still
// reads it as 0).

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/json/json_utf8.h"
#include "base/json/key_index.h"
#include "base/json/wire_json.h"

namespace varnel::base {
namespace {

constexpr const char* kNoValue = "값이 없어요";
constexpr const char* kUnknownValue = "알 수 없는 값이에요";
constexpr const char* kTrailingText = "값 뒤에 글이 더 있어요";
constexpr const char* kUnterminated = "글이 끝나지 않았어요";
constexpr const char* kControlByte = "글 안에 제어 문자가 있어요";
constexpr const char* kUnknownEscape = "알 수 없는 이스케이프예요";
constexpr const char* kShortUnicode = "\\u 뒤가 짧아요";
constexpr const char* kNotHex = "\\u 뒤가 16진수가 아니에요";
constexpr const char* kLoneSurrogate = "서로게이트 짝이 없어요";
constexpr const char* kMismatchedSurrogate = "서로게이트 짝이 맞지 않아요";
constexpr const char* kTooDeep = "너무 깊어요";
constexpr const char* kNoKey = "키가 없어요";
constexpr const char* kNoColon = "':'가 없어요";
constexpr const char* kNoObjectSeparator = "',' 또는 '}'가 없어요";
constexpr const char* kNoArraySeparator = "',' 또는 ']'가 없어요";
constexpr const char* kNotNumber = "수가 아니에요";
constexpr const char* kLeadingZero = "수 앞에 0이 있어요";
constexpr const char* kNoFractionDigits = "소수점 뒤에 숫자가 없어요";
constexpr const char* kNoExponentDigits = "지수에 숫자가 없어요";
constexpr const char* kOutOfRange = "Double로 나타낼 수 없는 수예요";

constexpr int kMaxDepth = 256;
// Up to this many members, duplicate keys are found by a linear scan; beyond it
// an object gets a hash index of its keys (keyed per process: see key_index.h).
constexpr std::size_t kLinearKeyLimit = 16;
// Room on the element and member stacks at the first container, so that a
// typical record never regrows them.
constexpr std::size_t kInitialStack = 64;
// Integers of up to this many digits are exact in a double and convert directly.
constexpr std::ptrdiff_t kDirectDigits = 15;

inline bool isDigit(char c) { return static_cast<unsigned char>(c - '0') < 10; }

inline bool isWhitespace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

inline int hexValue(char c) {
  if (isDigit(c)) return c - '0';
  const char lower = static_cast<char>(c | 0x20);
  if (lower >= 'a' && lower <= 'f') return lower - 'a' + 10;
  return -1;
}

#if defined(__SSE2__)
// Bit i set when byte i of v is a quotation mark, a backslash or below 0x20.
inline unsigned stopMask(__m128i v) {
  const __m128i stop = _mm_or_si128(
      _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))),
      _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1F)), v));
  return static_cast<unsigned>(_mm_movemask_epi8(stop));
}
#endif

// The first byte at or after p that a string cannot hold as it is (a quotation
// mark, a backslash or a byte below 0x20), or end. With TrackHigh, sets `high`
// when a byte 0x80 or above was passed over, so that only such strings pay for a
// UTF-8 check.
template <bool TrackHigh>
inline const char* scanPlain(const char* p, const char* end, bool& high) {
#if defined(__SSE2__)
  unsigned passed = 0;
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const unsigned mask = stopMask(v);
    if (mask != 0) {
      if constexpr (TrackHigh) {
        const unsigned at = static_cast<unsigned>(__builtin_ctz(mask));
        passed |= static_cast<unsigned>(_mm_movemask_epi8(v)) & ((1u << at) - 1);
        if (passed != 0) high = true;
      }
      return p + __builtin_ctz(mask);
    }
    if constexpr (TrackHigh) passed |= static_cast<unsigned>(_mm_movemask_epi8(v));
    p += 16;
  }
  if (passed != 0) high = true;
#endif
  for (; p < end; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\' || c < 0x20) return p;
    if (TrackHigh && c >= 0x80) high = true;
  }
  return end;
}

// What the byte after a backslash stands for: the byte itself for the short
// escapes, kUnicodeEscape for `u`, kNoEscape otherwise.
constexpr int kNoEscape = -1;
constexpr int kUnicodeEscape = -2;
constexpr auto kEscapes = [] {
  std::array<int, 256> table{};
  for (int& entry : table) entry = kNoEscape;
  table['"'] = '"';
  table['\\'] = '\\';
  table['/'] = '/';
  table['b'] = '\b';
  table['f'] = '\f';
  table['n'] = '\n';
  table['r'] = '\r';
  table['t'] = '\t';
  table['u'] = kUnicodeEscape;
  return table;
}();

// Writes scalar as UTF-8 at out (1 to 4 bytes); returns the end.
inline char* putScalar(char* out, std::uint32_t scalar) {
  if (scalar < 0x80) {
    *out++ = static_cast<char>(scalar);
  } else if (scalar < 0x800) {
    *out++ = static_cast<char>(0xC0 | (scalar >> 6));
    *out++ = static_cast<char>(0x80 | (scalar & 0x3F));
  } else if (scalar < 0x10000) {
    *out++ = static_cast<char>(0xE0 | (scalar >> 12));
    *out++ = static_cast<char>(0x80 | ((scalar >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (scalar & 0x3F));
  } else {
    *out++ = static_cast<char>(0xF0 | (scalar >> 18));
    *out++ = static_cast<char>(0x80 | ((scalar >> 12) & 0x3F));
    *out++ = static_cast<char>(0x80 | ((scalar >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (scalar & 0x3F));
  }
  return out;
}

// Whether a number whose conversion went out of range was too large (rather than
// too small). The decimal magnitude (digits before the point, counted from the
// first non-zero one, or minus the zeros after the point, plus the exponent)
// decides: out-of-range values are either above 1e308 or below 1e-323.
bool isOverflow(const char* s, const char* end) {
  if (*s == '-') ++s;
  std::int64_t magnitude = 0;
  const char* p = s;
  while (p < end && *p == '0') ++p;
  const char* firstNonZero = p;
  while (p < end && isDigit(*p)) ++p;
  if (p > firstNonZero) {
    magnitude = p - firstNonZero;
  } else if (p < end && *p == '.') {
    ++p;
    const char* fraction = p;
    while (p < end && *p == '0') ++p;
    magnitude = -(p - fraction);
  }
  while (p < end && *p != 'e' && *p != 'E') ++p;
  std::int64_t exponent = 0;
  if (p < end) {
    ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    for (; p < end; ++p) {
      // Saturate: any exponent this large already decides the answer.
      if (exponent < 1'000'000'000'000) exponent = exponent * 10 + (*p - '0');
    }
    if (negative) exponent = -exponent;
  }
  return magnitude + exponent > 0;
}

}  // namespace

class WireJSONParser {
 public:
  WireJSONParser(std::string_view bytes, WireJSON::LoneSurrogates surrogates)
      : begin_(bytes.data()),
        p_(bytes.data()),
        end_(bytes.data() + bytes.size()),
        replaceLoneSurrogates_(surrogates == WireJSON::LoneSurrogates::Replace) {}

  Result<WireJSON, WireJSON::ParseError> run(const WireJSON::Fields* fields) {
    try {
      skipWhitespace();
      WireJSON result;
      readValueInto([&]() -> WireJSON& { return result; }, 0, fields);
      skipWhitespace();
      if (p_ != end_) fail(p_, kTrailingText);
      return result;
    } catch (const Failure& failure) {
      return WireJSON::ParseError{failure.at - begin_, failure.reason};
    }
  }

 private:
  using Fields = WireJSON::Fields;

  struct Failure {
    const char* at;
    const char* reason;
  };

  using KeyIndex = detail::JSONKeyIndex;

  [[noreturn, gnu::cold, gnu::noinline]] static void fail(const char* at, const char* reason) {
    throw Failure{at, reason};
  }

  void skipWhitespace() {
    while (p_ != end_ && isWhitespace(*p_)) ++p_;
  }

  // ---- values -------------------------------------------------------------

  // Reads one value into the slot that `slot()` names. The slot is fetched again
  // after a container is read, because reading it pushes to (and may move) the
  // stacks the slot lives on.
  template <class Slot>
  void readValueInto(Slot slot, int depth, const Fields* fields) {
    if (p_ == end_) fail(end_, kNoValue);
    switch (*p_) {
      case '"':
        readString(slot().storage_.template emplace<WireJSON::StringSlot>());
        return;
      case '[': {
        WireJSON::Array elements = readArray(depth + 1, fields);
        slot().storage_.template emplace<WireJSON::ArraySlot>(std::move(elements));
        return;
      }
      case '{': {
        WireJSON::Object members = readObject(depth + 1, fields);
        slot().storage_.template emplace<WireJSON::ObjectSlot>(std::move(members));
        return;
      }
      case 't':
        literal("true", 4);
        slot().storage_.template emplace<WireJSON::BoolSlot>(true);
        return;
      case 'f':
        literal("false", 5);
        slot().storage_.template emplace<WireJSON::BoolSlot>(false);
        return;
      case 'n':
        literal("null", 4);
        slot().storage_.template emplace<WireJSON::NullSlot>();
        return;
      case '-':
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7':
      case '8':
      case '9':
        slot().storage_.template emplace<WireJSON::NumberSlot>(readNumber());
        return;
      default:
        fail(p_, kUnknownValue);
    }
  }

  void literal(const char* text, std::size_t length) {
    if (static_cast<std::size_t>(end_ - p_) < length || std::memcmp(p_, text, length) != 0) {
      fail(p_, kUnknownValue);
    }
    p_ += length;
  }

  // Moves past a container's opening bracket and the white space after it; true when the
  // container is empty, its `close` then passed too.
  bool openedEmpty(int depth, char close, const char* noFirst) {
    if (depth > kMaxDepth) fail(p_, kTooDeep);
    ++p_;
    skipWhitespace();
    if (p_ == end_) fail(end_, noFirst);
    if (*p_ != close) return false;
    ++p_;
    return true;
  }

  // After an element or member: moves past its ',' and the white space after it; true at the
  // container's `close` (also right after a ','), which is then passed.
  bool closedAfterItem(char close, const char* noSeparator, const char* noNext) {
    skipWhitespace();
    if (p_ == end_) fail(end_, noSeparator);
    if (*p_ != close) {
      if (*p_ != ',') fail(p_, noSeparator);
      ++p_;
      skipWhitespace();
      if (p_ == end_) fail(end_, noNext);
      if (*p_ != close) return false;
    }
    ++p_;
    return true;
  }

  WireJSON::Array readArray(int depth, const Fields* fields) {
    if (openedEmpty(depth, ']', kNoValue)) return {};
    if (values_.capacity() == 0) values_.reserve(kInitialStack);
    const std::size_t base = values_.size();
    for (;;) {
      values_.emplace_back();
      readValueInto([this]() -> WireJSON& { return values_.back(); }, depth, fields);
      if (closedAfterItem(']', kNoArraySeparator, kNoValue)) break;
    }
    WireJSON::Array elements(std::make_move_iterator(values_.begin() + base),
                             std::make_move_iterator(values_.end()));
    values_.resize(base);
    return elements;
  }

  WireJSON::Object readObject(int depth, const Fields* fields) {
    if (openedEmpty(depth, '}', kNoKey)) return {};
    if (members_.capacity() == 0) members_.reserve(kInitialStack);
    const std::size_t base = members_.size();
    KeyIndex index;
    for (;;) {
      if (*p_ != '"') fail(p_, kNoKey);
      const std::string_view key = readKey();
      skipWhitespace();
      if (p_ == end_ || *p_ != ':') fail(p_, kNoColon);
      ++p_;
      skipWhitespace();

      bool keep = true;
      const Fields* memberFields = nullptr;
      if (fields != nullptr) {
        const auto found = fields->keys.find(key);
        if (found == fields->keys.end()) {
          keep = false;
        } else if (found->second.has_value()) {
          memberFields = &*found->second;
        }
      }
      // A duplicate is skipped rather than read: skipping validates the same.
      if (keep && !holdsKey(base, index, key)) {
        members_.emplace_back().key.assign(key.data(), key.size());
        readValueInto([this]() -> WireJSON& { return members_.back().value; }, depth,
                      memberFields);
        if (index.active()) {
          index.insert(members_, base, members_.size() - 1);
        }
      } else {
        skipValue(depth);
      }
      if (closedAfterItem('}', kNoObjectSeparator, kNoKey)) break;
    }
    WireJSON::Object members(std::make_move_iterator(members_.begin() + base),
                             std::make_move_iterator(members_.end()));
    members_.resize(base);
    return members;
  }

  bool holdsKey(std::size_t base, KeyIndex& index, std::string_view key) {
    const std::size_t count = members_.size() - base;
    if (count <= kLinearKeyLimit) {
      for (std::size_t i = base; i < members_.size(); ++i) {
        const std::string& existing = members_[i].key;
        if (existing.size() == key.size() &&
            std::memcmp(existing.data(), key.data(), key.size()) == 0) {
          return true;
        }
      }
      return false;
    }
    if (!index.active()) index.build(members_, base);
    return index.contains(members_, base, key);
  }

  // ---- strings ------------------------------------------------------------

  // Reads the string at p_ into out (replacing its contents).
  void readString(std::string& out) {
    const char* start = p_ + 1;
    bool high = false;
    const char* stop = scanPlain<true>(start, end_, high);
    if (stop == end_) fail(end_, kUnterminated);
    std::string_view content;
    if (*stop == '"') {
      p_ = stop + 1;
      content = std::string_view(start, static_cast<std::size_t>(stop - start));
    } else {
      if (*stop != '\\') fail(stop, kControlByte);
      const std::size_t length = decodeEscaped(start, stop, high);  // may move scratch_
      content = std::string_view(scratch_.data(), length);
    }
    if (!high || validUtf8Prefix(content) == content.size()) {
      out.assign(content.data(), content.size());
    } else {
      out.clear();
      appendUtf8Repaired(out, content);
    }
  }

  // Reads the key at p_: a view of the input when the key is plain, else of a
  // scratch buffer (valid until the next string is read).
  std::string_view readKey() {
    const char* start = p_ + 1;
    bool high = false;
    const char* stop = scanPlain<true>(start, end_, high);
    if (stop == end_) fail(end_, kUnterminated);
    std::string_view content;
    if (*stop == '"') {
      p_ = stop + 1;
      content = std::string_view(start, static_cast<std::size_t>(stop - start));
    } else {
      if (*stop != '\\') fail(stop, kControlByte);
      const std::size_t length = decodeEscaped(start, stop, high);  // may move scratch_
      content = std::string_view(scratch_.data(), length);
    }
    if (!high || validUtf8Prefix(content) == content.size()) return content;
    repaired_.clear();
    appendUtf8Repaired(repaired_, content);
    return repaired_;
  }

  // Decodes a string whose content starts at start and holds a backslash at
  // `at`, into scratch_ (used as a raw buffer, grown by doubling and kept across
  // strings); returns the decoded length and leaves p_ after the closing quote.
  // Sets `high` when raw bytes 0x80 and above were copied.
  std::size_t decodeEscaped(const char* start, const char* at, bool& high) {
    const auto prefix = static_cast<std::size_t>(at - start);
    if (scratch_.size() < prefix + 64) {
      scratch_.resize(std::max(prefix + 64, 2 * scratch_.size()));
    }
    char* base = scratch_.data();
    char* limit = base + scratch_.size();
    std::memcpy(base, start, prefix);
    char* out = base + prefix;
    const auto grow = [&] {
      const auto used = static_cast<std::size_t>(out - base);
      scratch_.resize(2 * scratch_.size());
      base = scratch_.data();
      limit = base + scratch_.size();
      out = base + used;
    };
    const char* p = at;
    unsigned highBits = 0;
    for (;;) {
      // p: a backslash. Room for the longest escape and a block of plain bytes.
      if (limit - out < 32) grow();
      if (end_ - p < 2) fail(end_, kUnterminated);
      const int escape = kEscapes[static_cast<unsigned char>(p[1])];
      if (escape >= 0) {
        *out++ = static_cast<char>(escape);
        p += 2;
      } else if (escape == kUnicodeEscape) {
        std::uint32_t scalar;
        p = unicodeEscape(p + 2, scalar);
        out = putScalar(out, scalar);
      } else {
        fail(p + 2, kUnknownEscape);
      }
      // Plain bytes up to the next quote, backslash or control byte. Whole
      // blocks are stored before they are looked at; what lies past the stop
      // is overwritten later.
      for (;;) {
#if defined(__SSE2__)
        if (end_ - p >= 16) {
          if (limit - out < 16) grow();
          const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
          _mm_storeu_si128(reinterpret_cast<__m128i*>(out), v);
          const unsigned mask = stopMask(v);
          const auto bits = static_cast<unsigned>(_mm_movemask_epi8(v));
          if (mask == 0) {
            highBits |= bits;
            p += 16;
            out += 16;
            continue;
          }
          const unsigned count = static_cast<unsigned>(__builtin_ctz(mask));
          highBits |= bits & ((1u << count) - 1);
          p += count;
          out += count;
          break;
        }
#endif
        if (p == end_) fail(end_, kUnterminated);
        const auto c = static_cast<unsigned char>(*p);
        if (c == '"' || c == '\\' || c < 0x20) break;
        if (out == limit) grow();
        *out++ = static_cast<char>(c);
        if (c >= 0x80) highBits = 1;
        ++p;
      }
      if (*p == '"') {
        p_ = p + 1;
        if (highBits != 0) high = true;
        return static_cast<std::size_t>(out - base);
      }
      if (*p != '\\') fail(p, kControlByte);
    }
  }

  // Validates the rest of a string from the backslash `at` without decoding;
  // leaves p_ after the closing quote.
  void skipEscaped(const char* at) {
    bool high = false;
    for (;;) {
      if (end_ - at < 2) fail(end_, kUnterminated);
      const int escape = kEscapes[static_cast<unsigned char>(at[1])];
      if (escape >= 0) {
        at += 2;
      } else if (escape == kUnicodeEscape) {
        std::uint32_t scalar;
        at = unicodeEscape(at + 2, scalar);
      } else {
        fail(at + 2, kUnknownEscape);
      }
      const char* stop = scanPlain<false>(at, end_, high);
      if (stop == end_) fail(end_, kUnterminated);
      if (*stop == '"') {
        p_ = stop + 1;
        return;
      }
      if (*stop != '\\') fail(stop, kControlByte);
      at = stop;
    }
  }

  // Reads four hex digits at p (the caller made sure four bytes remain).
  static std::uint32_t hex4(const char* p) {
    std::uint32_t unit = 0;
    for (int i = 0; i < 4; ++i) {
      const int digit = hexValue(p[i]);
      if (digit < 0) fail(p + i, kNotHex);
      unit = (unit << 4) | static_cast<std::uint32_t>(digit);
    }
    return unit;
  }

  // The escape whose digits start at digits (just after the `u`): sets scalar
  // and returns the position after it (after the second escape of a pair).
  const char* unicodeEscape(const char* digits, std::uint32_t& scalarOut) {
    if (end_ - digits < 4) fail(digits, kShortUnicode);
    std::uint32_t scalar = hex4(digits);
    const char* after = digits + 4;
    // Replacing, an unpaired half reads as U+FFFD on its own and an escape after it is
    // read afresh.
    if (scalar >= 0xDC00 && scalar <= 0xDFFF) {
      if (!replaceLoneSurrogates_) fail(after, kLoneSurrogate);
      scalarOut = 0xFFFD;
      return after;
    }
    if (scalar >= 0xD800 && scalar <= 0xDBFF) {
      if (end_ - after < 6 || after[0] != '\\' || after[1] != 'u') {
        if (!replaceLoneSurrogates_) fail(after, kLoneSurrogate);
        scalarOut = 0xFFFD;
        return after;
      }
      const std::uint32_t low = hex4(after + 2);
      if (low < 0xDC00 || low > 0xDFFF) {
        if (!replaceLoneSurrogates_) fail(after + 6, kMismatchedSurrogate);
        scalarOut = 0xFFFD;
        return after;
      }
      scalar = 0x10000 + ((scalar - 0xD800) << 10) + (low - 0xDC00);
      after += 6;
    }
    scalarOut = scalar;
    return after;
  }

  // ---- numbers ------------------------------------------------------------

  struct NumberText {
    const char* end;
    std::ptrdiff_t integerDigits;
    bool integral;  // no fraction, no exponent
  };

  // Checks the number form at p_ and moves past it.
  NumberText scanNumber() {
    const char* p = p_;
    if (*p == '-') {
      ++p;
      if (p == end_ || !isDigit(*p)) fail(p, kNotNumber);
    }
    const char* integerStart = p;
    if (*p == '0') {
      ++p;
      if (p != end_ && isDigit(*p)) fail(p, kLeadingZero);
    } else {
      while (p != end_ && isDigit(*p)) ++p;
    }
    NumberText text{nullptr, p - integerStart, true};
    if (p != end_ && *p == '.') {
      ++p;
      if (p == end_ || !isDigit(*p)) fail(p, kNoFractionDigits);
      while (p != end_ && isDigit(*p)) ++p;
      text.integral = false;
    }
    if (p != end_ && (*p == 'e' || *p == 'E')) {
      ++p;
      if (p != end_ && (*p == '+' || *p == '-')) ++p;
      if (p == end_ || !isDigit(*p)) fail(p, kNoExponentDigits);
      while (p != end_ && isDigit(*p)) ++p;
      text.integral = false;
    }
    text.end = p;
    return text;
  }

  WireJSON::Number readNumber() {
    const char* start = p_;
    const NumberText text = scanNumber();
    p_ = text.end;
    const bool negative = *start == '-';
    if (text.integral && text.integerDigits <= kDirectDigits) {
      std::uint64_t magnitude = 0;
      for (const char* d = text.end - text.integerDigits; d != text.end; ++d) {
        magnitude = magnitude * 10 + static_cast<std::uint64_t>(*d - '0');
      }
      const auto value = static_cast<std::int64_t>(magnitude);
      if (negative) {
        // "-0" is negative zero, which no integer holds.
        if (magnitude == 0) return WireJSON::Number{-0.0, 0, false};
        return WireJSON::Number{-static_cast<double>(magnitude), -value, true};
      }
      return WireJSON::Number{static_cast<double>(magnitude), value, true};
    }
    WireJSON::Number number;
    number.value = toDouble(start, text.end);
    if (text.integral && text.integerDigits <= 19) {
      std::int64_t exact = 0;
      const auto [end, error] = std::from_chars(start, text.end, exact);
      if (error == std::errc() && end == text.end) {
        number.exact = exact;
        number.hasExact = true;
      }
    }
    return number;
  }

  // The nearest double to the number text [start, end). Fails when the value is
  // too large for a double; a value too small for one becomes a signed zero.
  static double toDouble(const char* start, const char* end) {
    double value = 0;
    const auto [stop, error] = std::from_chars(start, end, value);
    if (error == std::errc::result_out_of_range) {
      if (isOverflow(start, end)) fail(end, kOutOfRange);
      return *start == '-' ? -0.0 : 0.0;
    }
    if (error != std::errc() || stop != end || value == std::numeric_limits<double>::infinity() ||
        value == -std::numeric_limits<double>::infinity()) {
      fail(end, kOutOfRange);
    }
    return value;
  }

  void skipNumber() {
    const char* start = p_;
    const NumberText text = scanNumber();
    p_ = text.end;
    // An integer text of up to 308 digits is always within range; anything else
    // goes through the conversion so that a dropped member fails like a kept one.
    if (!text.integral || text.integerDigits > 308) toDouble(start, text.end);
  }

  // ---- skipping -----------------------------------------------------------

  void skipValue(int depth) {
    if (p_ == end_) fail(end_, kNoValue);
    switch (*p_) {
      case '"':
        skipString();
        return;
      case '[':
        skipArray(depth + 1);
        return;
      case '{':
        skipObject(depth + 1);
        return;
      case 't':
        literal("true", 4);
        return;
      case 'f':
        literal("false", 5);
        return;
      case 'n':
        literal("null", 4);
        return;
      case '-':
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7':
      case '8':
      case '9':
        skipNumber();
        return;
      default:
        fail(p_, kUnknownValue);
    }
  }

  void skipString() {
    bool high = false;
    const char* stop = scanPlain<false>(p_ + 1, end_, high);
    if (stop == end_) fail(end_, kUnterminated);
    if (*stop == '"') {
      p_ = stop + 1;
      return;
    }
    if (*stop != '\\') fail(stop, kControlByte);
    skipEscaped(stop);
  }

  void skipArray(int depth) {
    if (openedEmpty(depth, ']', kNoValue)) return;
    do {
      skipValue(depth);
    } while (!closedAfterItem(']', kNoArraySeparator, kNoValue));
  }

  void skipObject(int depth) {
    if (openedEmpty(depth, '}', kNoKey)) return;
    for (;;) {
      if (*p_ != '"') fail(p_, kNoKey);
      skipString();
      skipWhitespace();
      if (p_ == end_ || *p_ != ':') fail(p_, kNoColon);
      ++p_;
      skipWhitespace();
      skipValue(depth);
      if (closedAfterItem('}', kNoObjectSeparator, kNoKey)) break;
    }
  }

  const char* const begin_;
  const char* p_;
  const char* const end_;
  // Elements and members of the containers being read, innermost last; a closed
  // container moves its own range out into a vector of the exact size.
  std::vector<WireJSON> values_;
  std::vector<WireJSONMember> members_;
  std::string scratch_;   // decoded strings that held escapes (a raw buffer)
  std::string repaired_;  // keys with ill-formed UTF-8, repaired
  const bool replaceLoneSurrogates_;
};

Result<WireJSON, WireJSON::ParseError> WireJSON::parse(std::string_view bytes) {
  return WireJSONParser(bytes, LoneSurrogates::Refuse).run(nullptr);
}

Result<WireJSON, WireJSON::ParseError> WireJSON::parse(std::string_view bytes,
                                                       const Fields& fields) {
  return WireJSONParser(bytes, LoneSurrogates::Refuse).run(&fields);
}

Result<WireJSON, WireJSON::ParseError> WireJSON::parse(std::string_view bytes,
                                                       const Fields& fields,
                                                       LoneSurrogates surrogates) {
  return WireJSONParser(bytes, surrogates).run(&fields);
}

}  // namespace varnel::base
