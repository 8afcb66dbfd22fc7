#pragma once
// Grapheme clusters: the characters people see. Counting, iterating and cutting
// texts by extended grapheme clusters (Unicode text segmentation, from ICU).
//
// One cluster may be many scalars: "e" + U+0301, a flag (two regional
// indicators), a family emoji joined by U+200D, a Hangul syllable written as
// jamo, and "\r\n" are each one character. Boundaries are byte offsets into the
// UTF-8 text; an ill-formed subpart is one U+FFFD and so one cluster of its own.
//
//   graphemeCount("👩‍💻 한국")            // 4
//   graphemeBoundaries("a🇰🇷")            // {0, 1, 9}
//   cutToGraphemes("abcdef", 3)          // "abc…"
//   cutToGraphemes("abc", 3)             // "abc"
//
// Texts are limited to 2 GiB (ICU counts offsets in 32 bits).
//
// Thread safety: pure functions; safe from any thread. Each thread keeps one
// ICU break iterator of its own, created on first use.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace varnel::base::text {

// The horizontal ellipsis U+2026 that marks a text cut short.
inline constexpr std::string_view kEllipsis = "\u2026";

// Number of extended grapheme clusters.
std::size_t graphemeCount(std::string_view text);

// Every cluster boundary as a byte offset, in order: 0, ..., text.size().
// The empty text gives {0}.
std::vector<std::size_t> graphemeBoundaries(std::string_view text);
// The clusters themselves, viewing the text.
std::vector<std::string_view> graphemes(std::string_view text);

// True when a cluster starts or ends at byte `byteOffset` (0 and text.size()
// are boundaries; an offset past the end, or inside a cluster, is not).
bool isGraphemeBoundary(std::string_view text, std::size_t byteOffset);
// The nearest boundary at or before / at or after `byteOffset` (offsets past the
// end count as text.size()).
std::size_t graphemeBoundaryAtOrBefore(std::string_view text, std::size_t byteOffset);
std::size_t graphemeBoundaryAtOrAfter(std::string_view text, std::size_t byteOffset);

// The first / last `count` clusters (the whole text when it has fewer). Views
// the text.
std::string_view graphemePrefix(std::string_view text, std::size_t count);
std::string_view graphemeSuffix(std::string_view text, std::size_t count);

// The text when it has at most `limit` clusters; otherwise its first `limit`
// clusters followed by `marker`. Reads only as far as it needs.
std::string cutToGraphemes(std::string_view text, std::size_t limit,
                           std::string_view marker = kEllipsis);

}  // namespace varnel::base::text
