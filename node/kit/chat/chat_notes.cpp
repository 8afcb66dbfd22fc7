/*
 * Keeps notes by their position counted from the log's start and merges them into the transcript
 * segments on demand. Adding a note records that position; a layout turns it into a segment index
 * and works out how much of the merged list stayed the same. It does so by comparing with the ids
 * the previous layout placed, so each call changes what the next one reports.
 */
#include "node/kit/chat/chat_notes.h"

#include <algorithm>
#include <limits>

namespace varnel::kit {

void ChatNotes::add(wire::WireText code, const core::ChatLog& log,
                    std::optional<base::Uuid> remote) {
  // Members are initialised in declaration order, so the text is read before code is moved from.
  Note note{.id = "note-" + base::Uuid::random().lowerText(),
            .text = code.korean().value_or(""),
            .code = std::move(code),
            .origin = log.origin(),
            .after = log.trimmedItems() + static_cast<std::int64_t>(log.items().size()),
            .remote = remote};
  notes_.push_back(std::move(note));
  if (notes_.size() > kLimit)
    notes_.erase(notes_.begin(), notes_.begin() + static_cast<std::ptrdiff_t>(notes_.size() - kLimit));
}

ChatNotes::Layout ChatNotes::layout(const std::vector<wire::WireSegment>& segments,
                                    const std::vector<std::size_t>& starts,
                                    const core::ChatLog& log, std::size_t sameBefore) {
  const std::int64_t trimmed = log.trimmedItems();
  // A log that never changed has origin 0 and takes its first origin with its first lines:
  // a note added before them belongs to that first origin.
  for (Note& note : notes_)
    if (note.origin == 0 && log.origin() != 0) note.origin = log.origin();
  std::vector<const Note*> placed;
  for (const Note& note : notes_)
    if (note.origin == log.origin() && (note.after > trimmed || (note.after == 0 && trimmed == 0)))
      placed.push_back(&note);
  Layout out;
  if (placed.empty()) {
    // Without notes merged and transcript indexes agree, but notes that have just disappeared
    // shift what followed them, so nothing counts as unchanged.
    out.sameBefore = merged_.empty() ? sameBefore : 0;
    merged_.clear();
    return out;
  }
  constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
  std::size_t firstChange = kNone;
  std::size_t inPrefix = 0;
  std::size_t previous = 0;
  for (std::size_t i = 0; i < placed.size(); ++i) {
    const Note& note = *placed[i];
    // A note with after 10 and 5 items trimmed has position 4; starts {0, 3, 6} then place it
    // behind 2 segments.
    const std::int64_t position = note.after - trimmed - 1;
    std::size_t place = 0;
    if (position >= 0) {
      const auto holding = static_cast<std::size_t>(
          std::upper_bound(starts.begin(), starts.end(), static_cast<std::size_t>(position)) -
          starts.begin());
      // The minimum of 1 keeps the note behind the first segment even if that starts past its
      // item; the cap covers an empty segment list.
      place = std::min(std::max<std::size_t>(holding, 1), segments.size());
    }
    // With 5 unchanged segments, notes at places 2 and 5 lie in the prefix too, making 7 merged
    // entries.
    if (place <= sameBefore) ++inPrefix;
    // Places must not decrease: segments() walks the entries once, and a lower place after a
    // higher one would hold back the rest until the end.
    const std::size_t used = std::max(place, previous);
    previous = used;
    if (firstChange == kNone && (i >= merged_.size() || merged_[i] != note.id))
      firstChange = used + i;
    out.entries.push_back(
        {.place = used,
         .segment = wire::WireSegment{.id = note.id,
                                      .kind = wire::WireSegment::Kind::Command,
                                      .label = note.text,
                                      .note = true,
                                      .remote = note.remote,
                                      .labelText = note.code}});
  }
  // The comparison above sees only notes still placed, so a shorter list gives up the whole
  // prefix.
  if (placed.size() < merged_.size()) firstChange = 0;
  out.sameBefore = std::min(std::min(sameBefore, segments.size()) + inPrefix, firstChange);
  merged_.clear();
  for (const Note* note : placed) merged_.push_back(note->id);
  return out;
}

std::vector<wire::WireSegment> ChatNotes::Layout::segments(
    std::size_t from, const std::vector<wire::WireSegment>& body) const {
  if (entries.empty())
    return {body.begin() + static_cast<std::ptrdiff_t>(std::min(from, body.size())), body.end()};
  std::vector<wire::WireSegment> out;
  const std::size_t total = body.size() + entries.size();
  if (from >= total) return out;
  out.reserve(total - from);
  std::size_t next = 0;  // next entry
  std::size_t index = 0;  // merged index
  auto emit = [&](const wire::WireSegment& segment) {
    if (index++ >= from) out.push_back(segment);
  };
  // Runs one step past the last segment so that notes placed behind the whole body come out too.
  for (std::size_t b = 0; b <= body.size(); ++b) {
    while (next < entries.size() && entries[next].place == b) emit(entries[next++].segment);
    if (b < body.size()) emit(body[b]);
  }
  while (next < entries.size()) emit(entries[next++].segment);
  return out;
}

}  // namespace varnel::kit
