/*
 * Computes and applies the difference between two versions of a segment list. A ChatDelta keeps
 * the first from segments of the held list, replaces the rest with its own segments and states the
 * resulting total. WireChatHave summarises a held list by its length and last id, which matches
 * can compare with another list. applied goes through fits first, so a delta that does not suit
 * the held list gives nothing instead of a wrong list.
 */
#include "node/wire/session/chat_delta.h"

#include <algorithm>
#include <utility>

#include "base/json/record_coding.h"

namespace varnel::wire {

using base::CodingOptions;
using base::maybe;
using base::need;
using base::recordFields;
using base::WireJSON;

namespace {

// Signed, so lengths compare directly with the signed counts in the records.
std::int64_t lengthOf(std::span<const WireSegment> list) {
  return static_cast<std::int64_t>(list.size());
}

bool hasThought(const std::vector<WireSegment>& segments) {
  return std::any_of(segments.begin(), segments.end(), [](const WireSegment& segment) {
    return segment.kind == WireSegment::Kind::Thought;
  });
}

}  // namespace

WireChatHave WireChatHave::of(std::span<const WireSegment> segments) {
  WireChatHave have{.count = lengthOf(segments)};
  // last stays absent for an empty list, which is what matches expects when count is 0.
  if (!segments.empty()) have.last = segments.back().id;
  return have;
}

bool WireChatHave::matches(std::span<const WireSegment> segments) const {
  // Only the length and the last id are compared; a changed segment that keeps both is not noticed
  // here.
  if (lengthOf(segments) != count) return false;
  if (segments.empty()) return !last.has_value();
  return last.has_value() && *last == segments.back().id;
}

std::optional<ChatDelta> ChatDelta::between(std::span<const WireSegment> before,
                                            std::span<const WireSegment> after) {
  // Both ends are passed, so the search stops at the shorter list. Before [A, B, C] and after [A,
  // X] stop at index 1, giving from 1, segments [X] and total 2.
  const auto [beforeEnd, afterEnd] =
      std::mismatch(before.begin(), before.end(), after.begin(), after.end());
  const auto head = static_cast<std::size_t>(afterEnd - after.begin());
  // Reaching the end of after is not enough, because before may be longer: [A, B, C] to [A, B]
  // gives from 2, no segments and total 2, which cuts off C.
  if (head == after.size() && before.size() == after.size()) return std::nullopt;
  return ChatDelta{.from = static_cast<std::int64_t>(head),
                   .segments = std::vector<WireSegment>(afterEnd, after.end()),
                   .total = lengthOf(after)};
}

ChatDelta ChatDelta::unchanged(std::int64_t count) {
  // With no segments and from equal to total, this fits a list of exactly count segments and
  // changes reports false for it.
  return ChatDelta{.from = count, .total = count};
}

bool ChatDelta::fits(std::span<const WireSegment> held) const {
  // This bound is what makes held.begin() + from valid in applied.
  if (from < 0 || from > lengthOf(held)) return false;
  // Overflow-safe form of from + segments.size() == total.
  return total >= from && total - from == static_cast<std::int64_t>(segments.size());
}

std::optional<std::vector<WireSegment>> ChatDelta::applied(
    std::span<const WireSegment> held) const {
  if (!fits(held)) return std::nullopt;
  std::vector<WireSegment> result;
  // fits has shown that total is not negative and equals the final length, so the cast is sound
  // and one allocation is enough.
  result.reserve(static_cast<std::size_t>(total));
  result.insert(result.end(), held.begin(), held.begin() + from);
  result.insert(result.end(), segments.begin(), segments.end());
  return result;
}

bool ChatDelta::changes(std::span<const WireSegment> list) const {
  if (!segments.empty()) return true;
  // Without new segments, a from below the list's length still drops its tail.
  if (from < lengthOf(list)) return true;
  return total != lengthOf(list);
}

ChatDelta ChatDelta::withOlder(std::optional<std::int64_t> newOlder) const {
  ChatDelta copy = *this;
  // Passing nothing clears an older value that was already set.
  copy.older = newOlder;
  return copy;
}

ChatDelta ChatDelta::compatible(ThoughtSupport thoughts) const& {
  // The copy is a temporary, so this calls the && overload and leaves the original untouched.
  return ChatDelta(*this).compatible(thoughts);
}

ChatDelta ChatDelta::compatible(ThoughtSupport thoughts) && {
  // When nothing needs converting, the segments are moved out as they are.
  if (thoughts == ThoughtSupport::Supported || !hasThought(segments)) return std::move(*this);
  for (WireSegment& segment : segments) {
    // Each thought is replaced in place, one for one, so from and total still agree with the
    // number of segments.
    if (segment.kind == WireSegment::Kind::Thought) segment = segment.compatible(thoughts);
  }
  return std::move(*this);
}

namespace {

const auto kHaveFields = recordFields<WireChatHave>(need("count", &WireChatHave::count),
                                                    maybe("last", &WireChatHave::last));

// The table states no range rule for from and total; fits checks them against the held list when
// the delta is applied.
const auto kDeltaFields =
    recordFields<ChatDelta>(need("from", &ChatDelta::from), need("segments", &ChatDelta::segments),
                            need("total", &ChatDelta::total), maybe("older", &ChatDelta::older));

}  // namespace

void wireDecode(const WireJSON& value, const CodingOptions& options, WireChatHave& out) {
  kHaveFields.decode(value, options, out);
}
WireJSON wireEncode(const WireChatHave& have, const CodingOptions& options) {
  return kHaveFields.encode(have, options);
}
void wireDecode(const WireJSON& value, const CodingOptions& options, ChatDelta& out) {
  kDeltaFields.decode(value, options, out);
}
WireJSON wireEncode(const ChatDelta& delta, const CodingOptions& options) {
  return kDeltaFields.encode(delta, options);
}

}  // namespace varnel::wire
