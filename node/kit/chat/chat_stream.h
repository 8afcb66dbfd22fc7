#pragma once
// ChatStream: one session's chat as its viewers see it: the merged list of wire segments
// (transcript segments from the segment cache, the node's notes among them, and trailing
// segments such as inputs not yet in the transcript), a print (id and stamp) per segment and
// a version. A segment keeps its stamp while its content stays, even when it moves.
//
// It answers three questions for each client's window (ChatWindow):
//   focus    what to send a client that starts viewing (re-anchored on what it says it holds)
//   catchUp  what to send a viewer after the list changed (the shared delta when the window
//            equals the previous version, else a comparison of prints)
//   older    the page before the client's first segment, when it scrolls back
//
//   ChatStream stream;
//   auto update = stream.rebuild(log, cwd, {}, tail);   // after the log changed
//   auto [delta, window] = stream.catchUp(stored, *update, page);
//
// Deltas satisfy from + segments = total; a paged client's `older` says how many stream
// segments lie before its window.
//
// Thread safety: a plain object with one owner (its host or watch on the node actor).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "node/core/chat/chat_log.h"
#include "node/kit/chat/chat_notes.h"
#include "node/kit/chat/chat_paging.h"
#include "node/kit/chat/chat_segment_cache.h"
#include "node/wire/session/chat_delta.h"

namespace varnel::kit {

class ChatStream {
 public:
  // One change of the list. A trimmed head moves every segment, so a viewer of the whole
  // list needs it all again; `shared` then holds only the change after the move, and the
  // whole list is copied for a viewer only when one needs it (see change()).
  struct Update {
    wire::ChatDelta shared;     // the change against the list as it was (after the move)
    std::int64_t previous = 0;  // the version before the change
    // Segments that left the head, and those that took their place in front.
    std::optional<ChatSegmentCache::HeadShift> headShift;
  };
  struct Answer {
    std::optional<wire::ChatDelta> delta;
    ChatWindow window;
  };
  struct OlderAnswer {
    std::vector<wire::WireSegment> segments;
    bool more = false;
    ChatWindow window;
  };

  // Replaces the list from merged index `from` on. The delta of the change, or nothing when
  // the list stays the same (the version then stays too).
  std::optional<wire::ChatDelta> replace(std::size_t from, std::vector<wire::WireSegment> tail);

  // One chat update: the cache follows the log, the notes are laid out, and the list is
  // replaced from the first changed index, followed by `tail` (the trailing segments, always
  // rebuilt). Nothing when nothing changed.
  std::optional<Update> rebuild(const core::ChatLog& log, const std::optional<std::string>& cwd,
                                const ChatSenders& senders,
                                std::vector<wire::WireSegment> tail);
  // Back to empty (a watch that follows another file): the next rebuild sends everything.
  void restart();

  // The change for a viewer that held the whole list as it was before `update`, the last
  // update of this stream.
  wire::ChatDelta change(const Update& update) const;

  Answer focus(std::optional<ChatWindow> stored,
               const std::optional<wire::WireChatHave>& have, std::optional<std::int64_t> page);
  // Takes the stored window by value: a window that was current is brought forward in place,
  // at the cost of the change only.
  Answer catchUp(std::optional<ChatWindow> stored, const Update& update,
                 std::optional<std::int64_t> page);
  // Nothing when the window is not paged.
  std::optional<OlderAnswer> older(const ChatWindow& stored, const std::string& before,
                                   std::int64_t limit, std::int64_t page);

  ChatSegmentCache& body() { return body_; }
  ChatNotes& notes() { return notes_; }
  const std::vector<wire::WireSegment>& segments() const { return segments_; }
  const std::vector<ChatPrint>& prints() const { return prints_; }
  std::size_t tailStart() const { return tailStart_; }
  std::int64_t version() const { return version_; }

 private:
  std::optional<wire::ChatDelta> between(std::span<const ChatPrint> held) const;
  ChatWindow record(ChatPaging::Window window) const;
  wire::ChatDelta deltaOf(const ChatPaging::Change& change) const;
  ChatPaging::Result paging(std::optional<ChatWindow> stored, std::int64_t page) const;
  ChatWindow whole() const;
  void advance(ChatWindow& window, std::size_t from, std::int64_t older) const;
  std::optional<Update> shiftHead(const ChatSegmentCache::HeadShift& shift,
                                  std::vector<wire::WireSegment> tail);

  ChatSegmentCache body_;
  ChatNotes notes_;
  std::vector<wire::WireSegment> segments_;
  std::vector<ChatPrint> prints_;
  std::size_t tailStart_ = 0;
  // Notes the last rebuild placed among the body's segments.
  std::size_t placedNotes_ = 0;
  std::int64_t version_ = 0;
  std::int64_t lastStamp_ = 0;
};

}  // namespace varnel::kit
