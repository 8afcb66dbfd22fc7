#pragma once
// MemoExtract: the text of a memo piece taken from a session's chat: a picked
// range of a reply cut between two markdown units (code fences and table
// headers kept whole), a whole answer gathered from the reply segments of one
// turn, and the caption: the first line of the user message a piece answers.
//
//   auto text = MemoExtract::slice(reply, 2, 4);   // units 2 to 4, wrapped
//   auto caption = MemoExtract::question("seg-9", segments);
//
// Thread safety: pure functions; safe from any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "node/wire/session/wire_memo.h"
#include "node/wire/session/wire_segment.h"

namespace varnel::core::MemoExtract {

// Characters of a question caption.
inline constexpr std::size_t questionLimit = 80;

// The text from unit `from` (default: the first) to unit `to` (default: the
// last), in either order; nothing when the text has no units or an index is
// out of range.
std::optional<std::string> slice(std::string_view text, std::optional<std::int64_t> from,
                                 std::optional<std::int64_t> to);
// One cut text per segment of the pick (the node's own text of a segment wins
// over the client's); nothing when the ends do not match the texts or a cut
// fails.
std::optional<std::vector<std::string>> range(
    const wire::WireMemoLine& from, const wire::WireMemoLine& to,
    const std::vector<wire::WireMemoText>& texts,
    const std::unordered_map<std::string, std::string>& known);
// The texts of the selectable segments of the turn holding the segment.
std::optional<std::vector<std::string>> answer(std::string_view id,
                                               const std::vector<wire::WireSegment>& segments);
// The first line of the nearest real user message before the segment.
std::optional<std::string> question(std::string_view id,
                                    const std::vector<wire::WireSegment>& segments);
// An assistant segment that is not being written.
bool selectable(const wire::WireSegment& segment);
// A closing fence that matches an opening fence line (indentation and quote
// marks kept).
std::string fence(std::string_view openLine);

}  // namespace varnel::core::MemoExtract
