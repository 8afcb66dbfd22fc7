#pragma once
// ChatSegmentCache: a chat log's items as wire segments, kept up to date incrementally.
// After the first build an update rebuilds only from the segment that holds the first item
// changed since the last build (found by binary search over `starts`), and reuses the
// rendered tool records (clipped results and diffs, costly to render) of items not changed
// since then. A new working folder or a new log origin rebuilds everything. A trimmed head
// drops the segments before the cut and shifts the others' starts (only a segment cut in two
// is grouped anew); the update then reports 0, as the list changed from its first segment.
//
//   ChatSegmentCache cache;
//   cache.update(log, "/home/me/repo", {});   // 0: full build
//   log.append(lines);
//   std::size_t from = cache.update(log, "/home/me/repo", {});   // first changed segment
//
// Invariant (checked over every prefix of the recorded transcripts): after any sequence of
// updates, `segments` equals a full build of the current log.
//
// Thread safety: a plain object with one owner (a chat stream on the node actor).

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "node/core/chat/chat_log.h"
#include "node/kit/chat/segment_builders.h"
#include "node/wire/session/wire_segment.h"

namespace varnel::kit {

// Id of a user chat item to the name of who sent it.
using ChatSenders = std::map<std::string, std::string>;

class ChatSegmentCache {
 public:
  // Brings the segments up to date with the log. Returns the index of the first segment
  // that changed: the segment count when nothing changed, 0 after a full build.
  std::size_t update(const core::ChatLog& log, const std::optional<std::string>& cwd,
                     const ChatSenders& senders);
  // Back to empty: the next update is a full build.
  void reset();

  const std::vector<wire::WireSegment>& segments() const { return segments_; }
  // Per segment, the index in the log's current items of its first item; ascending.
  const std::vector<std::size_t>& starts() const { return starts_; }

  // What the last update did to the head when the log's head was trimmed: `dropped` old
  // segments left the front, `regrouped` new ones (the remains of a segment cut in two) took
  // their place, and the others moved up unchanged up to index `sameAfter` of the new list.
  // Lets a holder of a copy shift it instead of comparing it whole.
  struct HeadShift {
    std::size_t dropped = 0;
    std::size_t regrouped = 0;
    std::size_t sameAfter = 0;
  };
  const std::optional<HeadShift>& headShift() const { return headShift_; }
  std::int64_t revision() const { return revision_; }

 private:
  // Follows a trim of `dropped` items at the head: the segments before the cut go, the rest
  // shift, and a segment cut in two is grouped anew. False (nothing changed) when the
  // remaining items do not fall back into the old groups.
  bool dropHead(const core::ChatLog& log, std::size_t dropped, SegmentFolder folder,
                const ChatSenders& senders);

  std::vector<wire::WireSegment> segments_;
  std::vector<std::size_t> starts_;
  std::int64_t origin_ = -1;
  std::int64_t revision_ = -1;
  std::size_t itemCount_ = 0;
  std::int64_t trimmed_ = 0;
  std::optional<std::string> cwd_;
  std::optional<HeadShift> headShift_;
};

}  // namespace varnel::kit
