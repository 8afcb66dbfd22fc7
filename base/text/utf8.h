#pragma once
// UTF-8: validation, lossy decoding, scalar iteration and encoding.
//
// Every text in the system is UTF-8 in a std::string. Bytes that come from
// outside (files, child output, frames) may not be well formed; they are
// repaired the way a strict JSON parser and Swift's String(decoding:as:) do:
// each maximal subpart of an ill-formed sequence becomes one U+FFFD (the
// Unicode "substitution of maximal subparts" practice), so "\xF0\x9F\x98" is
// one U+FFFD and "\xC0\xAF" is two.
//
//   isValidUtf8("caf\xC3\xA9")                 // true
//   decodeUtf8Lossy("a\xFF" "b")               // "a\uFFFDb"
//   for (Scalar s : Utf8Scalars(text)) ...     // s.value, s.offset (bytes), s.length (bytes)
//   encodeUtf8(U'한')                           // "\xED\x95\x9C"
//
// All the other functions of the text toolkit read ill-formed input through this
// same decoder, so every count and offset agrees on where U+FFFDs stand.
//
// Thread safety: pure functions; safe from any thread.

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

namespace varnel::base::text {

inline constexpr char32_t kReplacementCharacter = U'\uFFFD';
inline constexpr char32_t kMaxScalar = 0x10FFFF;

// True for a Unicode scalar value: 0 ... U+10FFFF without the surrogates.
constexpr bool isScalarValue(char32_t value) {
  return value <= kMaxScalar && (value < 0xD800 || value > 0xDFFF);
}

// One decoded scalar: its value (U+FFFD for an ill-formed subpart), where it
// starts and how many bytes it takes in the text.
struct Scalar {
  char32_t value = 0;
  std::size_t offset = 0;  // bytes
  std::size_t length = 0;  // bytes, 1 ... 4
  bool valid = true;       // false when `value` replaces an ill-formed subpart
  bool operator==(const Scalar&) const = default;
};

namespace detail {
Scalar decodeNonAscii(std::string_view text, std::size_t offset);
}  // namespace detail

// Decodes the scalar that starts at byte `offset`. Precondition: offset < size.
// Never fails: an ill-formed subpart gives U+FFFD with `valid` false and the
// subpart's length, so stepping by `length` always moves forward.
inline Scalar decodeScalar(std::string_view text, std::size_t offset) {
  const auto byte = static_cast<unsigned char>(text[offset]);
  if (byte < 0x80) return Scalar{byte, offset, 1, true};
  return detail::decodeNonAscii(text, offset);
}

// Decodes the scalar that ends at byte `end` (the one the forward decoder would
// give there). Precondition: 0 < end <= size, and `end` is where a scalar ends
// (for example text.size()).
Scalar decodeScalarBefore(std::string_view text, std::size_t end);

// True when every byte is below 0x80: such text needs no Unicode tables.
bool isAscii(std::string_view text);
// True when the bytes are well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF, no truncated sequence).
bool isValidUtf8(std::string_view bytes);
// The byte offset of the first ill-formed sequence; nothing when the bytes are
// well formed.
std::optional<std::size_t> firstInvalidUtf8(std::string_view bytes);
// Well-formed UTF-8: the bytes with each maximal ill-formed subpart replaced by
// U+FFFD. Well-formed input comes back unchanged.
std::string decodeUtf8Lossy(std::string_view bytes);

// Appends the UTF-8 form of a scalar (1 to 4 bytes). A value that is not a
// scalar (a surrogate, or above U+10FFFF) appends U+FFFD.
void appendUtf8(std::string& out, char32_t scalar);
std::string encodeUtf8(char32_t scalar);

// Number of Unicode scalars (each ill-formed subpart counts as one).
std::size_t scalarCount(std::string_view text);

// The scalars of a text in order, for range-for. Views the text: keep it alive.
class Utf8Scalars {
 public:
  class Iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Scalar;
    using difference_type = std::ptrdiff_t;
    using pointer = const Scalar*;
    using reference = const Scalar&;

    Iterator() = default;
    Iterator(std::string_view text, std::size_t offset) : text_(text) { load(offset); }

    const Scalar& operator*() const { return current_; }
    const Scalar* operator->() const { return &current_; }
    Iterator& operator++() {
      load(current_.offset + current_.length);
      return *this;
    }
    Iterator operator++(int) {
      Iterator before = *this;
      ++*this;
      return before;
    }
    bool operator==(const Iterator& other) const {
      return current_.offset == other.current_.offset;
    }

   private:
    void load(std::size_t offset) {
      if (offset < text_.size()) {
        current_ = decodeScalar(text_, offset);
      } else {
        current_ = Scalar{0, text_.size(), 0, true};
      }
    }
    std::string_view text_;
    Scalar current_;
  };

  explicit Utf8Scalars(std::string_view text) : text_(text) {}
  Iterator begin() const { return Iterator(text_, 0); }
  Iterator end() const { return Iterator(text_, text_.size()); }

 private:
  std::string_view text_;
};

}  // namespace varnel::base::text
