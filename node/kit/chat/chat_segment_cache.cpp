#include "node/kit/chat/chat_segment_cache.h"

#include <algorithm>
#include <cmath>
#include <span>
#include <unordered_map>

#include "node/core/chat/chat_segment.h"
#include "node/kit/chat/segment_builders.h"

namespace varnel::kit {

using core::ChatItem;
using core::ChatSegment;
using core::ChatTool;
using wire::WireSegment;
using wire::WireTool;

// The tool records of a rebuild: an old one when its item did not change since the last
// build, else a new one.
namespace {

class CachedTools {
 public:
  CachedTools(const core::ChatLog& log, std::int64_t oldRevision, SegmentFolder cwd)
      : log_(log), oldRevision_(oldRevision), cwd_(cwd) {}

  // The old records point into `segments`, which must stay unchanged while they are used.
  void keep(const std::vector<WireSegment>& segments, std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < std::min(to, segments.size()); ++i)
      if (segments[i].tools)
        for (const WireTool& tool : *segments[i].tools) old_[tool.id] = &tool;
  }

  WireTool record(const ChatTool& tool, std::size_t itemIndex) const {
    if (log_.itemRevisions()[itemIndex] <= oldRevision_)
      if (auto found = old_.find(tool.id); found != old_.end()) return *found->second;
    return wireTool(tool, cwd_);
  }

 private:
  const core::ChatLog& log_;
  std::int64_t oldRevision_;
  SegmentFolder cwd_;
  std::unordered_map<std::string_view, const WireTool*> old_;
};

WireSegment cachedSegment(const ChatSegment::Indexed& group, const CachedTools& tools,
                          SegmentFolder cwd, const ChatSenders& senders) {
  if (const auto* run = group.segment.as<ChatSegment::Tools>()) {
    WireSegment out{.id = run->id, .kind = WireSegment::Kind::Tools,
                    .summary = ChatSegment::summary(run->tools)};
    std::vector<WireTool> records;
    records.reserve(run->tools.size());
    for (std::size_t i = 0; i < run->tools.size(); ++i)
      records.push_back(tools.record(run->tools[i], group.start + i));
    out.tools = std::move(records);
    if (run->tools.size() == 1) out.remote = ChatSegment::remoteHandle(run->tools.front());
    return out;
  }
  if (const auto* single = group.segment.as<ChatSegment::Item>()) {
    if (const auto* tool = single->item.as<ChatTool>()) {
      const bool agent = tool->name == "Agent" || tool->name == "Task";
      return WireSegment{.id = tool->id,
                         .kind = agent ? WireSegment::Kind::Agent : WireSegment::Kind::Edit,
                         .tools = std::vector<WireTool>{tools.record(*tool, group.start)}};
    }
    WireSegment out = wireSegment(group.segment, cwd);
    if (single->item.is<ChatItem::User>() && !senders.empty())
      if (auto sender = senders.find(out.id); sender != senders.end()) out.sender = sender->second;
    return out;
  }
  return wireSegment(group.segment, cwd);
}

// The turn time of a group: the last of its items that ended a turn.
std::optional<std::int64_t> turnSeconds(const core::ChatLog& log, std::size_t start,
                                        std::size_t end) {
  for (std::size_t k = end; k > start; --k) {
    auto found = log.turnDurations().find(log.items()[k - 1].id());
    if (found == log.turnDurations().end()) continue;
    const double rounded = std::round(found->second);
    if (!std::isfinite(rounded) || std::fabs(rounded) >= 9.2e18) return std::nullopt;
    return static_cast<std::int64_t>(rounded);
  }
  return std::nullopt;
}

// The wire segment of a group whose items end before item `end`.
WireSegment builtSegment(const core::ChatLog& log, const ChatSegment::Indexed& group,
                         std::size_t end, const CachedTools& tools, SegmentFolder folder,
                         const ChatSenders& senders) {
  WireSegment segment = cachedSegment(group, tools, folder, senders);
  if (!log.turnDurations().empty()) segment.turnSeconds = turnSeconds(log, group.start, end);
  return segment;
}

}  // namespace

void ChatSegmentCache::reset() { *this = ChatSegmentCache(); }

bool ChatSegmentCache::dropHead(const core::ChatLog& log, std::size_t dropped,
                                SegmentFolder folder, const ChatSenders& senders) {
  // Old item k is item k - dropped now. Segments that start at or after the cut keep their
  // content; at most one segment straddles the cut, and its remaining items are grouped
  // anew up to the next segment's start, which must still begin a group (it does: grouping
  // decides at each item from the items before it, and a group's start resets that state).
  const std::vector<ChatItem>& items = log.items();
  const auto cut = static_cast<std::size_t>(
      std::lower_bound(starts_.begin(), starts_.end(), dropped) - starts_.begin());
  const std::size_t end = (cut < starts_.size() ? starts_[cut] : itemCount_) - dropped;
  std::vector<WireSegment> head;
  std::vector<std::size_t> headStarts;
  if (end > 0) {
    const std::size_t upTo = std::min(cut < starts_.size() ? end + 1 : end, items.size());
    std::vector<ChatSegment::Indexed> groups =
        ChatSegment::indexed(std::span(items).subspan(0, upTo), 0);
    std::size_t kept = 0;
    while (kept < groups.size() && groups[kept].start < end) ++kept;
    if (cut < starts_.size() && (kept == groups.size() || groups[kept].start != end)) return false;
    // The regrouped items all come from the segment cut in two: only its records can be reused.
    CachedTools tools(log, revision_, folder);
    if (cut > 0) tools.keep(segments_, cut - 1, cut);
    for (std::size_t g = 0; g < kept; ++g) {
      const std::size_t groupEnd = g + 1 < kept ? groups[g + 1].start : end;
      head.push_back(builtSegment(log, groups[g], groupEnd, tools, folder, senders));
      headStarts.push_back(groups[g].start);
    }
  }
  headShift_ = HeadShift{.dropped = cut, .regrouped = head.size()};
  segments_.erase(segments_.begin(), segments_.begin() + static_cast<std::ptrdiff_t>(cut));
  starts_.erase(starts_.begin(), starts_.begin() + static_cast<std::ptrdiff_t>(cut));
  for (std::size_t& start : starts_) start -= dropped;
  segments_.insert(segments_.begin(), std::make_move_iterator(head.begin()),
                   std::make_move_iterator(head.end()));
  starts_.insert(starts_.begin(), headStarts.begin(), headStarts.end());
  itemCount_ -= dropped;
  trimmed_ = log.trimmedItems();
  return true;
}

std::size_t ChatSegmentCache::update(const core::ChatLog& log,
                                     const std::optional<std::string>& cwd,
                                     const ChatSenders& senders) {
  headShift_.reset();
  const std::vector<ChatItem>& items = log.items();
  const SegmentFolder folder = cwd ? SegmentFolder(*cwd) : std::nullopt;
  const bool reuse = log.origin() == origin_ && cwd == cwd_;
  // A trimmed head drops the segments before the cut and shifts the rest, rather than
  // rebuilding them: a running transcript is trimmed every thousand or so lines.
  bool headDropped = false;
  if (reuse && log.trimmedItems() > trimmed_) {
    const auto dropped = static_cast<std::size_t>(log.trimmedItems() - trimmed_);
    if (dropped < itemCount_ && items.size() + dropped >= itemCount_)
      headDropped = dropHead(log, dropped, folder, senders);
  }
  const bool incremental =
      reuse && log.trimmedItems() == trimmed_ && items.size() >= itemCount_;
  std::size_t first = 0;
  // Items before this index did not change since the last build.
  std::size_t sameItems = 0;
  if (incremental) {
    const std::size_t unchanged = headDropped ? 0 : segments_.size();
    if (headDropped) headShift_->sameAfter = segments_.size();
    if (log.revision() == revision_) return unchanged;
    const std::optional<std::size_t> changed = log.firstChange(revision_);
    if (!changed) {
      revision_ = log.revision();
      return unchanged;
    }
    const std::size_t holding =
        static_cast<std::size_t>(std::upper_bound(starts_.begin(), starts_.end(), *changed) -
                                 starts_.begin());
    first = std::max<std::size_t>(holding, 1) - 1;
    sameItems = *changed;
  }
  const std::size_t firstItem = first < starts_.size() ? starts_[first] : itemCount_;
  const std::span<const ChatItem> rest = std::span(items).subspan(std::min(firstItem, items.size()));
  std::vector<ChatSegment::Indexed> groups = ChatSegment::indexed(rest, firstItem);

  // A group that covers the same unchanged items as an old segment is that segment: an
  // appended line usually starts a group of its own after the last one, which then needs
  // neither a build nor a comparison. (A prompt's segment also depends on the senders.)
  std::size_t kept = 0;
  for (; kept < groups.size() && first + kept < segments_.size(); ++kept) {
    const std::size_t at = first + kept;
    const std::size_t oldEnd = at + 1 < starts_.size() ? starts_[at + 1] : itemCount_;
    const std::size_t newEnd = kept + 1 < groups.size() ? groups[kept + 1].start : items.size();
    if (groups[kept].start != starts_[at] || newEnd != oldEnd || sameItems < oldEnd) break;
    const auto* single = groups[kept].segment.as<ChatSegment::Item>();
    if (!senders.empty() && single && single->item.is<ChatItem::User>()) break;
  }
  first += kept;

  CachedTools tools(log, revision_, folder);
  if (reuse) tools.keep(segments_, first, segments_.size());
  std::vector<WireSegment> fresh;
  std::vector<std::size_t> freshStarts;
  fresh.reserve(groups.size() - kept);
  freshStarts.reserve(groups.size() - kept);
  for (std::size_t g = kept; g < groups.size(); ++g) {
    const std::size_t end = g + 1 < groups.size() ? groups[g + 1].start : items.size();
    fresh.push_back(builtSegment(log, groups[g], end, tools, folder, senders));
    freshStarts.push_back(groups[g].start);
  }

  const std::size_t oldTail = segments_.size() - first;
  std::size_t same = 0;
  while (same < fresh.size() && first + same < segments_.size() &&
         fresh[same] == segments_[first + same])
    ++same;
  const bool allSame = fresh.size() == oldTail && same == oldTail;

  segments_.resize(first);
  starts_.resize(first);
  for (std::size_t g = 0; g < fresh.size(); ++g) {
    segments_.push_back(std::move(fresh[g]));
    starts_.push_back(freshStarts[g]);
  }
  origin_ = log.origin();
  revision_ = log.revision();
  itemCount_ = items.size();
  trimmed_ = log.trimmedItems();
  cwd_ = cwd;
  if (!incremental) {
    headShift_.reset();
    return 0;
  }
  const std::size_t changedFrom = allSame ? segments_.size() : first + same;
  if (headDropped) {
    headShift_->sameAfter = changedFrom;
    return 0;
  }
  return changedFrom;
}

}  // namespace varnel::kit
