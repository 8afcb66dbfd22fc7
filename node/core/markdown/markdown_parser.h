#pragma once
// MarkdownParser: a message's markdown (GitHub-flavoured: tables,
// strikethrough, task lists, smart punctuation) as MarkdownBlock values and as
// the MarkdownUnit list that memo cuts use. Both come from one walk over
// cmark-gfm's tree, so a unit's path always addresses the block it came from.
//
//   auto blocks = MarkdownParser::blocks(text);
//   auto units = MarkdownParser::units(text);
//
// Input from outside is bounded: blocks nested deeper than maxDepth (100 KB of
// ">" would nest 100,000 levels) and inline nesting deeper than maxDepth become
// plain text at that level, and link targets with a script scheme
// ("javascript:", "vbscript:", a non-image "data:") are not passed on as links
// (their text stays).
//
// Thread safety: pure functions; safe from any thread.

#include <string_view>
#include <vector>

#include "node/core/markdown/markdown_block.h"
#include "node/core/markdown/markdown_unit.h"

namespace varnel::core::MarkdownParser {

inline constexpr int maxDepth = 48;

std::vector<MarkdownBlock> blocks(std::string_view text);
std::vector<MarkdownUnit> units(std::string_view text);
// Whether a link target may be passed on as a link.
bool isSafeLink(std::string_view target);

}  // namespace varnel::core::MarkdownParser
