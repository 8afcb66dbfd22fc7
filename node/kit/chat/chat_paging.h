#pragma once
// Chat paging: what one client holds of one session's chat and how to bring it up to date.
//
//   ChatPrint   a segment's id and the stamp of its current content
//   ChatWindow  the prints a client holds, the stream version they equal (when exactly the
//               stream's list from `older` on, after `front` prints the stream no longer
//               has) and, for a paged client, how many stream segments lie before them
//   ChatPaging  the page walk (newest first, at most `page` segments, beyond 10 only while
//               the estimated size stays within 196,608 bytes) and the delta that brings a
//               paged client's window to the stream's newest page
//
//   auto [change, window] = ChatPaging::delta(held, heldOlder, stream.prints(), 50, sizeOf);
//
// A client that reconnects says what it holds (count and last id); a window that agrees
// with that is re-anchored by the id of its first print, so only what changed travels.
//
// Thread safety: plain values and pure functions.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "node/wire/session/chat_delta.h"
#include "node/wire/session/wire_segment.h"

namespace varnel::kit {

struct ChatPrint {
  std::string id;
  std::int64_t stamp = 0;
  bool operator==(const ChatPrint&) const = default;
};

struct ChatWindow {
  std::vector<ChatPrint> prints;
  // The stream version that `prints` without their first `front` equal, from `older` on.
  std::optional<std::int64_t> version;
  std::optional<std::int64_t> older;
  // Prints kept before the stream's first segment (segments trimmed from the stream that a
  // paged client still holds); the version still describes the rest, so catching such a
  // window up costs only the change.
  std::size_t front = 0;
  // The window's length and last id agree with what the client says it holds.
  bool matches(const wire::WireChatHave& have) const;
  bool operator==(const ChatWindow&) const = default;
};

namespace ChatPaging {

// Above this estimated size a page stops growing once it holds 10 segments.
inline constexpr std::int64_t kPageBytes = 196608;
inline constexpr std::size_t kPageMinimum = 10;

struct Window {
  // Prints the client keeps before the stream's first segment (from an earlier list).
  std::vector<ChatPrint> front;
  // Stream index where the rest of the window begins.
  std::size_t older = 0;
};

struct Change {
  std::size_t from = 0;   // client segments that stay
  std::size_t start = 0;  // stream index of the first segment sent (all to the end go)
  std::size_t total = 0;  // client segments afterwards
  std::size_t older = 0;  // stream segments before the window
};

using SizeOf = std::function<std::int64_t(std::size_t)>;

// The estimated encoded size of a segment.
std::int64_t estimatedBytes(const wire::WireSegment& segment);

// The first stream index of the page that ends just before `end`.
std::size_t walk(std::size_t end, std::int64_t page, const SizeOf& sizeOf);

struct Result {
  std::optional<Change> change;
  Window window;
};
Result delta(std::optional<std::vector<ChatPrint>> sent, std::optional<std::int64_t> sentOlder,
             std::span<const ChatPrint> full, std::int64_t page, const SizeOf& sizeOf);

}  // namespace ChatPaging

}  // namespace varnel::kit
