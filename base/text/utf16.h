#pragma once
// UTF-16 views of UTF-8 texts: lengths and offsets in UTF-16 code units, and
// conversions both ways.
//
// Terminal input chunks and the match ranges handed to clients are counted in
// UTF-16 code units; the text itself stays UTF-8, so these functions translate
// between the two units. An astral scalar (U+10000 and above, most emoji) is two
// units and four bytes; an ill-formed UTF-8 subpart counts as one U+FFFD (one
// unit), as everywhere in the toolkit.
//
//   utf16Length("a😀")                        // 3
//   utf16OffsetOfByte("a😀b", 5)               // 3
//   exactByteOffsetFromUtf16("a😀b", 2)        // nothing: inside the surrogate pair
//   byteOffsetFromUtf16("a😀b", 2, Rounding::Up)   // 5
//
// Thread safety: pure functions; safe from any thread.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace varnel::base::text {

// Number of UTF-16 code units the text takes.
std::size_t utf16Length(std::string_view text);

// UTF-16 code units before byte `byteOffset`. An offset inside a multi-byte
// sequence counts only the scalars that end at or before it; an offset past
// the end counts the whole text.
std::size_t utf16OffsetOfByte(std::string_view text, std::size_t byteOffset);

// The byte offset at which the first `utf16Offset` code units end. Nothing when
// the offset lies past the end or between the two halves of a surrogate pair.
std::optional<std::size_t> exactByteOffsetFromUtf16(std::string_view text, std::size_t utf16Offset);

enum class Rounding { Down, Up };
// As exactByteOffsetFromUtf16, but an offset inside a surrogate pair moves to
// the start (Down) or the end (Up) of its scalar, and an offset past the end
// gives text.size(). Never fails.
std::size_t byteOffsetFromUtf16(std::string_view text, std::size_t utf16Offset, Rounding rounding);

// The text as UTF-16 code units (ill-formed UTF-8 subparts become U+FFFD).
std::u16string toUtf16(std::string_view text);
// UTF-8 from UTF-16 code units; each unpaired surrogate becomes U+FFFD.
std::string fromUtf16Lossy(std::u16string_view units);

}  // namespace varnel::base::text
