#pragma once
// ChatNotes: the node's own notes in a session's chat (files arrived from another PC, a
// guest answered a card, all tasks done, a sub-agent allowed automatically), laid out among
// the transcript segments by the log position they were added at.
//
//   notes.add(WireText::remoteFinished("작업 PC"), log, std::nullopt);
//   ChatNotes::Layout layout = notes.layout(cache.segments(), cache.starts(), log, sameBefore);
//   auto merged = layout.segments(0, cache.segments());   // transcript and notes together
//
// A note stands after the items the log held when it was added; it is placed after the whole
// segment that holds its last item (a run of tools that grows later still comes first). Notes
// of an earlier log origin, or whose position was trimmed away, are kept but not placed (a
// note added before the log's very first lines belongs to the origin those lines give). At
// most 200 notes are kept, the oldest dropped first.
//
// Thread safety: a plain value with one owner (a chat stream on the node actor).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/uuid.h"
#include "node/core/chat/chat_log.h"
#include "node/wire/session/wire_segment.h"
#include "node/wire/vocabulary/wire_text.h"

namespace varnel::kit {

class ChatNotes {
 public:
  static constexpr std::size_t kLimit = 200;

  struct Note {
    std::string id;  // "note-" and a lower-case random UUID
    std::string text;
    std::optional<wire::WireText> code;
    std::int64_t origin = 0;
    // The note stands after this many items counted from the log's very start.
    std::int64_t after = 0;
    std::optional<base::Uuid> remote;
    bool operator==(const Note&) const = default;
  };

  struct Entry {
    // Transcript segments before the note.
    std::size_t place = 0;
    wire::WireSegment segment;
    bool operator==(const Entry&) const = default;
  };

  struct Layout {
    std::vector<Entry> entries;
    // Merged index before which nothing changed since the previous layout.
    std::size_t sameBefore = 0;
    // The merged list (transcript segments with the notes among them) from `from` on.
    std::vector<wire::WireSegment> segments(std::size_t from,
                                            const std::vector<wire::WireSegment>& body) const;
  };

  // Appends a note at the current end of the log.
  void add(wire::WireText code, const core::ChatLog& log, std::optional<base::Uuid> remote);
  // Places the notes among the cache's segments; `sameBefore` is what the cache's update
  // returned. Remembers which notes it placed, for the next layout's comparison.
  Layout layout(const std::vector<wire::WireSegment>& segments,
                const std::vector<std::size_t>& starts, const core::ChatLog& log,
                std::size_t sameBefore);

  const std::vector<Note>& notes() const { return notes_; }

 private:
  std::vector<Note> notes_;
  std::vector<std::string> merged_;
};

}  // namespace varnel::kit
