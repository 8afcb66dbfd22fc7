#pragma once
// Case mapping: full Unicode lower-casing, case folding, and case-insensitive
// search.
//
//   lowercased("ÀB İ")                        // "àb i̇" (root locale, full mapping)
//   caseFolded("Straße")                      // "strasse"
//   findCaseInsensitive("Hello WORLD", "world")   // ByteRange{6, 5}
//   asciiLowercased("Content-TYPE À")             // "content-type À"
//
// Lower-casing uses the root locale (no Turkish dotless i), so a result never
// depends on the machine's locale. Case folding is full default folding, the
// form for comparing texts without regard to case.
//
// Case-insensitive search compares case-folded, canonically decomposed forms,
// so "STRASSE" finds "straße" and composed Hangul finds decomposed Hangul. A
// match must cover whole characters of the text searched: it starts and ends on
// grapheme-cluster boundaries (so "e" is not found inside "e" + U+0301, nor "s"
// inside "ß"). Input that is not well-formed UTF-8 reads as U+FFFD.
//
// Thread safety: pure functions; safe from any thread.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace varnel::base::text {

std::string lowercased(std::string_view text);
std::string caseFolded(std::string_view text);

// Only 'A'-'Z' lowered, every other byte kept: for protocol tokens (header names, file
// extensions, model ids) that must not change with Unicode rules.
std::string asciiLowercased(std::string_view text);

// A range of bytes in a text.
struct ByteRange {
  std::size_t offset = 0;
  std::size_t length = 0;
  bool operator==(const ByteRange&) const = default;
};

// The first match of `needle` in `haystack`, as bytes of `haystack`. Nothing
// when there is none or when `needle` is empty.
std::optional<ByteRange> findCaseInsensitive(std::string_view haystack, std::string_view needle);
bool containsCaseInsensitive(std::string_view haystack, std::string_view needle);

}  // namespace varnel::base::text
