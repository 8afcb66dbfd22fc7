#pragma once
// AutoLink: links bare web addresses ("https://", "http://", "www.") in a run
// of markdown text, the way chat readers expect: trailing punctuation and an
// unbalanced closing parenthesis stay outside, and the address ends where a
// Korean (or other non-ASCII) word is glued to it.
//
//   AutoLink::runs({.text = "see https://a.b."})
//   // {"see "}, {"https://a.b", link "https://a.b"}, {"."}
//
// Thread safety: pure functions over constant tables; any thread.

#include <cstddef>
#include <optional>
#include <vector>

#include "node/core/markdown/markdown_block.h"

namespace varnel::core::AutoLink {

// The run split so that every bare address is a run of its own with its link.
// Runs that already link somewhere, and code, are returned unchanged.
std::vector<InlineRun> runs(const InlineRun& run);
// The exclusive end of an address starting exactly at `start`; nothing when
// none starts there.
std::optional<std::size_t> address(const std::vector<char32_t>& scalars, std::size_t start);

}  // namespace varnel::core::AutoLink
