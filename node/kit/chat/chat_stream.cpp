/*
 * Merges the cached log body, the notes laid among it and a tail given by the caller into one
 * segment list, and works out what a viewer's window lacks of it. A rebuild compares the new list
 * with the held one and yields an update from one version number to the next. Each segment has a
 * print at the same index, an id with a stamp renewed when the content changes, so windows are
 * compared without their segments. A window whose version is the update's previous one can often
 * be moved on directly; others are compared print by print or anchored anew.
 */
#include "node/kit/chat/chat_stream.h"

#include <algorithm>
#include <unordered_map>

namespace varnel::kit {

using wire::ChatDelta;
using wire::WireSegment;

namespace {

// Bounds for an explicit limit in older(): 5 becomes 20 and 5000 becomes 1000. A limit below 1
// takes the page size instead, which is not clamped.
constexpr std::int64_t kOlderMinimum = 20;
constexpr std::int64_t kOlderMaximum = 1000;

// A start past the end gives an empty list, since it is cut to the size first.
std::vector<ChatPrint> printsFrom(const std::vector<ChatPrint>& prints, std::size_t from) {
  return {prints.begin() + static_cast<std::ptrdiff_t>(std::min(from, prints.size())),
          prints.end()};
}

}  // namespace

// Puts `tail` in place of everything from index `from` on, and returns the smallest suffix change,
// or nothing (with the version left alone) when the lists are equal. With A B C held, from 1 and a
// tail of B D C, B is skipped, D gets a new stamp, C keeps its old one, and the delta is from 2
// with total 4.
std::optional<ChatDelta> ChatStream::replace(std::size_t from, std::vector<WireSegment> tail) {
  from = std::min(from, segments_.size());
  std::size_t same = 0;
  while (same < tail.size() && from + same < segments_.size() && tail[same] == segments_[from + same])
    ++same;
  if (same >= tail.size() && from + tail.size() == segments_.size()) return std::nullopt;
  const std::size_t changed = from + same;
  // Finds segments that only changed their index, so that they keep their stamps and held prints
  // still match them. The keys are views into the ids in `segments_`, so the map must be done with
  // before that list is resized below.
  std::unordered_map<std::string_view, std::size_t> oldAt;
  for (std::size_t i = changed; i < segments_.size(); ++i) oldAt.emplace(segments_[i].id, i);
  std::vector<ChatPrint> stamps;
  stamps.reserve(tail.size() - same);
  for (std::size_t k = same; k < tail.size(); ++k) {
    auto found = oldAt.find(tail[k].id);
    if (found != oldAt.end() && segments_[found->second] == tail[k])
      stamps.push_back({tail[k].id, prints_[found->second].stamp});
    else
      stamps.push_back({tail[k].id, ++lastStamp_});
  }
  // The delta copies the segments, so it has to be built before the loop below moves them out of
  // `tail`.
  ChatDelta delta{.from = static_cast<std::int64_t>(changed),
                  .segments = {tail.begin() + static_cast<std::ptrdiff_t>(same), tail.end()},
                  .total = static_cast<std::int64_t>(from + tail.size())};
  segments_.resize(changed);
  prints_.resize(changed);
  for (std::size_t k = same; k < tail.size(); ++k) segments_.push_back(std::move(tail[k]));
  for (ChatPrint& print : stamps) prints_.push_back(std::move(print));
  ++version_;
  return delta;
}

// Brings the list up to date with the log, and returns nothing when no segment changed. The body
// must be updated first: the layout reads its new segments and starts, and its head shift
// describes just that last update.
std::optional<ChatStream::Update> ChatStream::rebuild(const core::ChatLog& log,
                                                      const std::optional<std::string>& cwd,
                                                      const ChatSenders& senders,
                                                      std::vector<WireSegment> tail) {
  const std::size_t sameBefore = body_.update(log, cwd, senders);
  const ChatNotes::Layout layout =
      notes_.layout(body_.segments(), body_.starts(), log, sameBefore);
  // The shortcut needs list indexes equal to body indexes, both in the old list (`placedNotes_`)
  // and in the new layout. The dropped segments must also lie before the old tail. Otherwise the
  // cache's result of 0 leads to a comparison of the whole list, where moved segments are found
  // again by id.
  if (const auto& shift = body_.headShift();
      shift && layout.entries.empty() && placedNotes_ == 0 && shift->dropped <= tailStart_)
    return shiftHead(*shift, std::move(tail));
  placedNotes_ = layout.entries.size();
  // Even with an unchanged body the comparison starts no later than the old tail, because the
  // caller may pass a different tail each time.
  const std::size_t from = std::min({tailStart_, layout.sameBefore, segments_.size()});
  std::vector<WireSegment> list = layout.segments(from, body_.segments());
  list.insert(list.end(), std::make_move_iterator(tail.begin()), std::make_move_iterator(tail.end()));
  const std::int64_t previous = version_;
  std::optional<ChatDelta> delta = replace(from, std::move(list));
  // Set also when there is no delta: the border between body and tail can move while the merged
  // list stays equal.
  tailStart_ = body_.segments().size() + layout.entries.size();
  if (!delta) return std::nullopt;
  return Update{.shared = std::move(*delta), .previous = previous};
}

// A trimmed head without notes: the list drops the body's dropped segments, takes the
// regrouped ones in front, and is compared only from where the body changed after that.
// Every viewer's list changed from its first segment; the whole list is copied only for a
// viewer that needs it (see change()).
std::optional<ChatStream::Update> ChatStream::shiftHead(const ChatSegmentCache::HeadShift& shift,
                                                        std::vector<WireSegment> tail) {
  // Taken before replace(), which may or may not advance the version.
  const std::int64_t previous = version_;
  const std::vector<WireSegment>& body = body_.segments();
  const auto dropped = static_cast<std::ptrdiff_t>(shift.dropped);
  segments_.erase(segments_.begin(), segments_.begin() + dropped);
  prints_.erase(prints_.begin(), prints_.begin() + dropped);
  const auto regrouped = static_cast<std::ptrdiff_t>(shift.regrouped);
  segments_.insert(segments_.begin(), body.begin(), body.begin() + regrouped);
  std::vector<ChatPrint> stamps;
  // Regrouped segments get new stamps without a comparison, so no print held by a viewer matches
  // them.
  for (std::size_t i = 0; i < shift.regrouped; ++i) stamps.push_back({body[i].id, ++lastStamp_});
  prints_.insert(prints_.begin(), std::make_move_iterator(stamps.begin()),
                 std::make_move_iterator(stamps.end()));
  // The old tail moves with the head: at 10, with 3 dropped and 1 regrouped, it now starts at 8.
  // This must be set before the comparison start is chosen from it.
  tailStart_ = tailStart_ - shift.dropped + shift.regrouped;
  const std::size_t from = std::min({tailStart_, shift.sameAfter, segments_.size()});
  std::vector<WireSegment> list(body.begin() + static_cast<std::ptrdiff_t>(std::min(from, body.size())),
                                body.end());
  list.insert(list.end(), std::make_move_iterator(tail.begin()), std::make_move_iterator(tail.end()));
  std::optional<ChatDelta> after = replace(from, std::move(list));
  tailStart_ = body.size();
  // The shift and the comparison count as one step, whether or not replace() found a change. An
  // update is returned in both cases, since the head has moved.
  version_ = previous + 1;
  return Update{.shared = after ? std::move(*after)
                                : ChatDelta::unchanged(static_cast<std::int64_t>(segments_.size())),
                .previous = previous,
                .headShift = shift};
}

// After a head shift `shared` covers only what changed after the move, so it does not fit a list
// from before it. The whole list is then read from the stream's current segments, so call this
// before the next rebuild.
ChatDelta ChatStream::change(const Update& update) const {
  if (!update.headShift) return update.shared;
  return ChatDelta{.from = 0, .segments = segments_,
                   .total = static_cast<std::int64_t>(segments_.size())};
}

// `lastStamp_` and `version_` run on, so a stamp given out before the restart is not given to
// another segment after it. The notes are kept too.
void ChatStream::restart() {
  body_.reset();
  placedNotes_ = 0;
  segments_.clear();
  prints_.clear();
  tailStart_ = 0;
}

// Sends everything after the common prefix of prints, or nothing when they are equal. If 5 prints
// are held and the stream has just the first 3, the delta has from 3, no segments and total 3,
// which only shortens the list.
std::optional<ChatDelta> ChatStream::between(std::span<const ChatPrint> held) const {
  std::size_t same = 0;
  while (same < held.size() && same < prints_.size() && held[same] == prints_[same]) ++same;
  if (same >= prints_.size() && held.size() == prints_.size()) return std::nullopt;
  return ChatDelta{.from = static_cast<std::int64_t>(same),
                   .segments = {segments_.begin() + static_cast<std::ptrdiff_t>(same), segments_.end()},
                   .total = static_cast<std::int64_t>(segments_.size())};
}

// An absent `older` marks a window as unpaged; catchUp() and older() decide by it.
ChatWindow ChatStream::whole() const {
  return ChatWindow{.prints = prints_, .version = version_, .older = std::nullopt};
}

// A paged window's prints are those kept in front, then the stream's from `older` to the end. With
// 2 in front, older 5 and 8 segments in the stream, it holds 5 prints.
ChatWindow ChatStream::record(ChatPaging::Window window) const {
  const auto older = static_cast<std::int64_t>(window.older);
  if (window.front.empty())
    return ChatWindow{.prints = printsFrom(prints_, window.older), .version = version_, .older = older};
  const std::size_t front = window.front.size();
  std::vector<ChatPrint> prints = std::move(window.front);
  prints.insert(
      prints.end(),
      prints_.begin() + static_cast<std::ptrdiff_t>(std::min(window.older, prints_.size())),
      prints_.end());
  return ChatWindow{
      .prints = std::move(prints), .version = version_, .older = older, .front = front};
}

// `start` is an index in the stream, `from` and `total` count within the window; they differ once
// a window begins past the stream's first segment or has prints in front.
ChatDelta ChatStream::deltaOf(const ChatPaging::Change& change) const {
  return ChatDelta{
      .from = static_cast<std::int64_t>(change.from),
      .segments = {segments_.begin() + static_cast<std::ptrdiff_t>(std::min(change.start, segments_.size())),
                   segments_.end()},
      .total = static_cast<std::int64_t>(change.total),
      .older = static_cast<std::int64_t>(change.older)};
}

// No stored window is passed on as no prints at all, which is distinct from a window that holds an
// empty list.
ChatPaging::Result ChatStream::paging(std::optional<ChatWindow> stored, std::int64_t page) const {
  std::optional<std::vector<ChatPrint>> held;
  std::optional<std::int64_t> heldOlder;
  if (stored) {
    held = std::move(stored->prints);
    heldOlder = stored->older;
  }
  return ChatPaging::delta(std::move(held), heldOlder, prints_, page, [this](std::size_t i) {
    return ChatPaging::estimatedBytes(segments_[i]);
  });
}

// Answers a viewer that opens the chat. The stored window counts only if it matches what the
// viewer says it has; otherwise the viewer is treated as new. Unlike catchUp(), this gives a delta
// even when nothing changed.
ChatStream::Answer ChatStream::focus(std::optional<ChatWindow> stored,
                                     const std::optional<wire::WireChatHave>& have,
                                     std::optional<std::int64_t> page) {
  std::optional<ChatWindow> kept;
  if (stored && have && stored->matches(*have)) kept = std::move(stored);
  if (!page) {
    std::optional<ChatDelta> delta;
    if (kept) {
      delta = between(kept->prints);
      if (!delta) delta = ChatDelta::unchanged(static_cast<std::int64_t>(segments_.size()));
    } else {
      delta = between({});
      if (!delta) delta = ChatDelta::unchanged(0);
    }
    return {.delta = std::move(delta), .window = whole()};
  }
  ChatPaging::Result paged = paging(std::move(kept), *page);
  ChatWindow window = record(std::move(paged.window));
  ChatDelta delta = paged.change
                        ? deltaOf(*paged.change)
                        : ChatDelta::unchanged(static_cast<std::int64_t>(window.prints.size()))
                              .withOlder(window.older);
  return {.delta = std::move(delta), .window = std::move(window)};
}

// The window of the previous version, brought to this one by a change from stream index
// `from` on.
void ChatStream::advance(ChatWindow& window, std::size_t from, std::int64_t older) const {
  window.prints.resize(window.front + from - static_cast<std::size_t>(older));
  window.prints.insert(window.prints.end(), prints_.begin() + static_cast<std::ptrdiff_t>(from),
                       prints_.end());
  window.version = version_;
}

ChatStream::Answer ChatStream::catchUp(std::optional<ChatWindow> stored, const Update& update,
                                       std::optional<std::int64_t> page) {
  if (!page) {
    // The update leads from exactly this version, so its change fits the window without a
    // comparison of prints.
    if (stored && stored->version == update.previous && !stored->older && stored->front == 0) {
      ChatDelta delta = change(update);
      advance(*stored, static_cast<std::size_t>(delta.from), 0);
      return {.delta = std::move(delta), .window = std::move(*stored)};
    }
    std::optional<ChatDelta> delta = between(stored ? std::span<const ChatPrint>(stored->prints)
                                                    : std::span<const ChatPrint>());
    return {.delta = std::move(delta), .window = whole()};
  }
  // Prints kept in front are glued to the stream's first segment: a change that reaches it
  // (a trimmed head, a list built anew) would resend the whole stream behind them, where
  // anchoring the window anew sends only what it lacks. A trimmed head changed every
  // segment's index: to this rule the list changed from its first segment.
  const auto size = static_cast<std::int64_t>(segments_.size());
  const std::int64_t from = update.headShift ? 0 : update.shared.from;
  const std::int64_t total = update.headShift ? size : update.shared.total;
  // With a head shift `from` is 0, so this accepts only a window with older 0 and nothing in
  // front, which then gets the whole list.
  if (stored && stored->version == update.previous && stored->older &&
      (stored->front == 0 || from > 0)) {
    const std::int64_t older = *stored->older;
    if (size >= older && from >= older && total >= older) {
      ChatDelta delta = change(update);
      const auto front = static_cast<std::int64_t>(stored->front);
      // From stream to window indexes: with front 2 and older 5, a change at 7 of 9 becomes a
      // change at 4 of 6.
      delta.from += front - older;
      delta.total += front - older;
      delta.older = older;
      advance(*stored, static_cast<std::size_t>(from), older);
      return {.delta = std::move(delta), .window = std::move(*stored)};
    }
  }
  // A trimmed head changes a paged window only where the list changed after the move, when
  // the window's segments were only moved up, or when it lost its first ones to the trim and
  // no segment was grouped anew (they then stay in front, as kept prints): what anchoring it
  // anew gives, at the cost of the change rather than of the window and the list before it.
  if (update.headShift && stored && stored->version == update.previous && stored->older &&
      (stored->front > 0 || *stored->older > 0)) {
    const std::int64_t older = *stored->older;
    const auto dropped = static_cast<std::int64_t>(update.headShift->dropped);
    const auto regrouped = static_cast<std::int64_t>(update.headShift->regrouped);
    const std::int64_t changed = update.shared.from;
    std::optional<std::pair<std::int64_t, std::int64_t>> moved;  // front and older after it
    if (stored->front == 0 && older >= dropped) {
      // The window's first segment only moved: older 6 with 4 dropped and 1 regrouped becomes 3.
      // It must lie before the first change, and a result of 0 is left to paging.
      if (const std::int64_t at = older - dropped + regrouped; at > 0 && at < changed)
        moved = std::pair{std::int64_t{0}, at};
    } else if (older < dropped && regrouped == 0 && changed > 0) {
      // The dropped segments that the window held become prints in front: front 1, older 2 and 5
      // dropped give front 4 and older 0. The prints keep their order. A regrouped segment would
      // have to stand between them and the rest, hence the condition.
      moved = std::pair{static_cast<std::int64_t>(stored->front) + dropped - older, std::int64_t{0}};
    }
    if (moved) {
      const auto [front, at] = *moved;
      std::optional<ChatDelta> delta;
      // The window's new length. It must be compared with the old prints before advance() replaces
      // them; if it is equal and nothing changed after the move, no delta is sent, though the
      // window's position and version are still updated.
      const std::int64_t length = front + update.shared.total - at;
      if (changed < update.shared.total ||
          static_cast<std::int64_t>(stored->prints.size()) != length) {
        delta = update.shared;
        delta->from = front + changed - at;
        delta->total = length;
        delta->older = at;
      }
      stored->front = static_cast<std::size_t>(front);
      stored->older = at;
      advance(*stored, static_cast<std::size_t>(changed), at);
      return {.delta = std::move(delta), .window = std::move(*stored)};
    }
  }
  ChatPaging::Result paged = paging(std::move(stored), *page);
  std::optional<ChatDelta> delta;
  if (paged.change) delta = deltaOf(*paged.change);
  return {.delta = std::move(delta), .window = record(std::move(paged.window))};
}

// Gives the segments just before a paged window and the window extended by them; an unpaged window
// gets no answer. A request whose `before` is not the window's first id gets no segments and
// leaves the window as it was.
std::optional<ChatStream::OlderAnswer> ChatStream::older(const ChatWindow& stored,
                                                         const std::string& before,
                                                         std::int64_t limit, std::int64_t page) {
  if (!stored.older) return std::nullopt;
  if (stored.prints.empty() || stored.prints.front().id != before)
    return OlderAnswer{.segments = {}, .more = *stored.older > 0, .window = stored};
  std::optional<std::size_t> at;
  const auto hint = static_cast<std::size_t>(std::max<std::int64_t>(*stored.older, 0));
  // Tries the recorded position first and searches the list only if the segment has moved.
  if (hint < prints_.size() && prints_[hint].id == before) {
    at = hint;
  } else {
    for (std::size_t i = 0; i < prints_.size(); ++i)
      if (prints_[i].id == before) {
        at = i;
        break;
      }
  }
  // The window's first segment has left the stream, so nothing can be joined in front of it.
  // Without a version, the next catchUp() compares prints instead of advancing the window.
  if (!at) {
    ChatWindow window = stored;
    window.version.reset();
    window.older = 0;
    return OlderAnswer{.segments = {}, .more = false, .window = std::move(window)};
  }
  const std::size_t u = *at;
  const bool current = stored.version == version_ && stored.front == 0;
  const std::int64_t count =
      limit < 1 ? page : std::clamp<std::int64_t>(limit, kOlderMinimum, kOlderMaximum);
  if (u == 0) {
    ChatWindow window = stored;
    // The version stays only if the window was current and already recorded as starting at 0.
    if (!(current && *stored.older == 0)) window.version.reset();
    window.older = 0;
    return OlderAnswer{.segments = {}, .more = false, .window = std::move(window)};
  }
  // The batch runs from `n` up to, not including, `u`, so it ends right before the window's first
  // segment.
  const std::size_t n = ChatPaging::walk(u, count, [this](std::size_t i) {
    return ChatPaging::estimatedBytes(segments_[i]);
  });
  OlderAnswer out;
  out.segments.assign(segments_.begin() + static_cast<std::ptrdiff_t>(n),
                      segments_.begin() + static_cast<std::ptrdiff_t>(u));
  out.more = n > 0;
  out.window.prints.assign(prints_.begin() + static_cast<std::ptrdiff_t>(n),
                           prints_.begin() + static_cast<std::ptrdiff_t>(u));
  out.window.prints.insert(out.window.prints.end(), stored.prints.begin(), stored.prints.end());
  out.window.older = static_cast<std::int64_t>(n);
  // Old and new prints form one current stretch of the stream only if the window was current and
  // began at `u`. Otherwise the version is not carried over.
  if (current && static_cast<std::int64_t>(u) == *stored.older) out.window.version = version_;
  return out;
}

}  // namespace varnel::kit
