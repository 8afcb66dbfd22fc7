/*
 * Works out the smallest tail to send so that a client's list of prints matches the newest part of
 * the stream. The delta first looks for an id both lists share; without one it starts a fresh page
 * sized by the walk, and with one it compares prints from there and sends everything after the
 * first difference. Sizes come through a callback, so the walk needs no segments itself.
 */
#include "node/kit/chat/chat_paging.h"

#include <algorithm>
#include <iterator>

namespace varnel::kit {

bool ChatWindow::matches(const wire::WireChatHave& have) const {
  if (static_cast<std::int64_t>(prints.size()) != have.count) return false;
  // An empty window agrees only with a client that names no last id.
  if (have.count == 0) return !have.last.has_value();
  return have.last && prints.back().id == *have.last;
}

namespace ChatPaging {

namespace {

std::int64_t bytesOf(const std::optional<std::string>& text) {
  return text ? static_cast<std::int64_t>(text->size()) : 0;
}

}  // namespace

// Adds string lengths to fixed allowances without encoding anything; absent optional texts count
// as 0.
std::int64_t estimatedBytes(const wire::WireSegment& segment) {
  std::int64_t size = 60 + static_cast<std::int64_t>(segment.id.size()) + bytesOf(segment.text) +
                      bytesOf(segment.label) + bytesOf(segment.output) + bytesOf(segment.summary);
  if (segment.tools)
    for (const wire::WireTool& tool : *segment.tools) {
      size += 220 + static_cast<std::int64_t>(tool.id.size() + tool.toolUseID.size() +
                                              tool.name.size() + tool.displayName.size() +
                                              tool.title.size()) +
              bytesOf(tool.command) + bytesOf(tool.result);
      if (tool.diff)
        for (const wire::WireHunk& hunk : *tool.diff) {
          size += 30;
          for (const wire::WireDiffLine& line : hunk.lines)
            size += 30 + static_cast<std::int64_t>(line.text.size());
        }
      if (tool.agent)
        size += 40 + bytesOf(tool.agent->description) + bytesOf(tool.agent->type);
    }
  if (segment.attachments)
    for (const wire::WireAttachment& attachment : *segment.attachments)
      size += 120 + static_cast<std::int64_t>(attachment.name.size() + attachment.path.size() +
                                              attachment.mention.size());
  return size;
}

std::size_t walk(std::size_t end, std::int64_t page, const SizeOf& sizeOf) {
  std::size_t first = end;
  std::int64_t taken = 0;
  std::int64_t bytes = 0;
  while (first > 0 && taken < page) {
    const std::int64_t next = sizeOf(first - 1);
    // The first 10 segments are taken whatever their size: with 12 segments of 30,000 bytes and a
    // page of 50, the walk takes 10 and returns 2. A page below 10 still ends at its own count.
    if (taken >= static_cast<std::int64_t>(kPageMinimum) && bytes + next > kPageBytes) break;
    bytes += next;
    ++taken;
    --first;
  }
  return first;
}

Result delta(std::optional<std::vector<ChatPrint>> sent, std::optional<std::int64_t> sentOlder,
             std::span<const ChatPrint> full, std::int64_t page, const SizeOf& sizeOf) {
  // Anchor the client's prints in the stream: by its first print, or by the stream's first
  // segment inside what it holds (its older prints then stay in front).
  std::optional<std::size_t> anchor;
  std::vector<ChatPrint> front;
  if (sent && !sent->empty() && !full.empty()) {
    const std::string& firstHeld = sent->front().id;
    auto found = std::find_if(full.begin(), full.end(),
                              [&](const ChatPrint& p) { return p.id == firstHeld; });
    if (found != full.end()) {
      anchor = static_cast<std::size_t>(found - full.begin());
    } else {
      auto inside = std::find_if(sent->begin(), sent->end(),
                                 [&](const ChatPrint& p) { return p.id == full.front().id; });
      if (inside != sent->end()) {
        // Only the prints after the front are read from here on.
        front.assign(std::make_move_iterator(sent->begin()), std::make_move_iterator(inside));
        anchor = 0;
      }
    }
  }
  if (!anchor) {
    // Nothing held can be reused, so from is 0 and the client's list is replaced as a whole. This
    // branch reports a change even for an empty stream.
    const std::size_t n = walk(full.size(), page, sizeOf);
    return {.change = Change{.from = 0, .start = n, .total = full.size() - n, .older = n},
            .window = {.front = {}, .older = n}};
  }
  const std::size_t n = *anchor;
  const std::vector<ChatPrint>& held = *sent;
  // If the client holds a, b, c, d and the stream is c, d, e, the front is a, b and the total 5.
  // Two prints are equal, so 4 stay and only e is sent, from stream index 2.
  const std::size_t total = front.size() + full.size() - n;
  std::size_t equal = 0;
  while (front.size() + equal < held.size() && n + equal < full.size() &&
         held[front.size() + equal] == full[n + equal])
    ++equal;
  // Has to be computed before front is moved into the result.
  const std::size_t kept = front.size() + equal;
  Result out{.change = std::nullopt, .window = {.front = std::move(front), .older = n}};
  // The second test catches a client holding more than the stream's end: all of total is kept, no
  // segment is sent, and the smaller total cuts the rest.
  if (kept < total || held.size() != total) {
    out.change = Change{.from = kept, .start = n + equal, .total = total, .older = n};
    return out;
  }
  const bool hasOlder = n > 0;
  const bool saidOlder = sentOlder.has_value() && *sentOlder > 0;
  // Only whether older segments exist matters here, not how many. A client never told gets a
  // change in any case, one that carries no segments.
  if (hasOlder == saidOlder && sentOlder.has_value()) return out;
  out.change = Change{.from = total, .start = full.size(), .total = total, .older = n};
  return out;
}

}  // namespace ChatPaging

}  // namespace varnel::kit
