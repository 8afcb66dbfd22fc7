#pragma once
// MessagePreview: one line of an agent's markdown reply for lists and notices.
//
// The preview is the first line of the message that is not inside a code fence,
// not a rule and not a heading, stripped of markdown syntax (block markers,
// table pipes, links, images, emphasis, code ticks) and cut to a length in
// characters (grapheme clusters). When the message holds nothing but headings,
// the first heading is the preview. Regular expressions, no markdown parser.
//
//   MessagePreview::line("# Title\n> - [x] **Done** with [docs](u)", 120)
//   // "Done with docs"
//
// Thread safety: pure functions; the patterns are compiled once, on first use,
// and shared read-only; safe from any thread.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace varnel::core::MessagePreview {

// The preview line of a message, at most `limit` characters long or cut to its
// first `limit` characters followed by "…". Nothing when the text is absent or
// has no line that qualifies. Pure.
std::optional<std::string> line(std::optional<std::string_view> text, std::size_t limit);

}  // namespace varnel::core::MessagePreview
