#pragma once
// How a conversation's list of segments travels: as the change against what the
// receiver holds.
//
//   ChatDelta     keep your first `from` segments, append `segments`, and your list
//                 is now `total` long; `older` tells how many segments of the
//                 session lie before the first one the receiver holds
//   WireChatHave  a client's two-value summary of its copy (how many, last id),
//                 sent when it focuses a session so the node can tell whether a
//                 delta on top of that copy would fit
//
//   auto delta = ChatDelta::between(sent, current);       // nothing when equal
//   if (delta) send(delta->compatible(client.thoughts));
//   ...
//   if (auto next = delta.applied(held)) held = std::move(*next);
//   else refocus();   // the delta was made for another copy of the list
//
// A delta made by between() or unchanged() satisfies 0 <= from <= total and
// from + segments.size() == total. A delta *fits* a held list when it satisfies
// that and the list has at least `from` segments: only then does applying it give
// the list the sender meant. applied() refuses a delta that does not fit rather
// than give a list with segments silently missing, so a receiver that follows a
// conversation notices that its copy went astray and asks for the list afresh.
//
// Thread safety: plain values and pure functions; safe from any thread.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/json/coding.h"
#include "node/wire/session/wire_segment.h"

namespace varnel::wire {

struct WireChatHave {
  // How many segments the client holds.
  std::int64_t count = 0;
  // The id of the last of them; absent when it holds none.
  std::optional<std::string> last{};

  // The summary of a list: its length and the id of its last segment.
  static WireChatHave of(std::span<const WireSegment> segments);

  // True when the list has `count` segments and its last id is `last` (an empty
  // list matches exactly when `last` is absent). Pure.
  bool matches(std::span<const WireSegment> segments) const;

  bool operator==(const WireChatHave&) const = default;
};

struct ChatDelta {
  // Segments at the head of the receiver's list that stay as they are.
  std::int64_t from = 0;
  // The segments that follow them, in order.
  std::vector<WireSegment> segments{};
  // The length of the receiver's list after the change.
  std::int64_t total = 0;
  // Segments of the session's list before the receiver's first one; absent when
  // the delta does not say (only deltas that establish a page set it).
  std::optional<std::int64_t> older{};

  // The delta that turns `before` into `after`: everything from the first unequal
  // position on. Nothing when the lists are equal. No search for moved segments.
  static std::optional<ChatDelta> between(std::span<const WireSegment> before,
                                          std::span<const WireSegment> after);

  // The delta that keeps a list of `count` segments as it is.
  static ChatDelta unchanged(std::int64_t count);

  // True when applying this delta to `held` gives a list of exactly `total`
  // segments whose first `from` are those of `held`: from >= 0, from <= held's
  // length, and from + segments.size() == total.
  bool fits(std::span<const WireSegment> held) const;

  // The held list after this delta: its first `from` segments followed by
  // `segments`. Nothing when the delta does not fit `held` (see fits()); the
  // receiver should then ask for the list afresh. Pure.
  [[nodiscard]] std::optional<std::vector<WireSegment>> applied(
      std::span<const WireSegment> held) const;

  // Whether applying this delta to `list` can alter it: it carries segments, or
  // keeps fewer than the list has, or its total differs from the list's length.
  // Errs on the side of true.
  bool changes(std::span<const WireSegment> list) const;

  // The same delta with `older` replaced (absent allowed).
  ChatDelta withOlder(std::optional<std::int64_t> older) const;

  // The delta as a client with that support may see it: every thought segment
  // rewritten by WireSegment::compatible(). A delta without thoughts, or for a
  // client that knows them, comes back as it is; the rvalue form then hands its
  // own segment list on without copying it.
  ChatDelta compatible(ThoughtSupport thoughts) const&;
  ChatDelta compatible(ThoughtSupport thoughts) &&;

  bool operator==(const ChatDelta&) const = default;
};

void wireDecode(const base::WireJSON&, const base::CodingOptions&, WireChatHave&);
base::WireJSON wireEncode(const WireChatHave&, const base::CodingOptions&);
void wireDecode(const base::WireJSON&, const base::CodingOptions&, ChatDelta&);
base::WireJSON wireEncode(const ChatDelta&, const base::CodingOptions&);

}  // namespace varnel::wire
