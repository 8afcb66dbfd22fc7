#pragma once
// Searching one session's chat. A client sends "chat.search" with its own request
// id, the session, a query and optionally segment ids; the node answers that
// client alone with "chatSearch" carrying a WireChatSearchResult: the ids of the
// matching segments. WireChatFind holds the matching rule.
//
//   WireChatFind::matches(segments, "  Build ")   // ids whose searchable text holds "build"
//
// Matching lower-cases query and text (Unicode default mapping, no locale) and
// looks for the query as a contiguous run of whole characters; canonically
// equivalent texts match each other (composed and decomposed letters), nothing
// else is folded: not accents, widths or white space.
//
// Thread safety: plain values and pure functions; safe from any thread.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/coding.h"
#include "base/uuid.h"
#include "node/wire/session/wire_segment.h"

namespace varnel::wire {

struct WireChatSearchResult {
  std::string request{};  // the client's request id, unchanged
  base::Uuid session{};   // the searched session
  // Matching segment ids in chat order (for a search by ids, in the given order).
  std::vector<std::string> segments{};
  // The node's chat of the session does not reach back to the conversation's start.
  bool partial = false;

  bool operator==(const WireChatSearchResult&) const = default;
};

namespace WireChatFind {

// What a search looks at in one segment: its text, label, summary and output
// (each when present, empty ones included) and then the tools line, joined by
// "\n". The tools line joins, per tool, the non-empty of display name, title and
// command with " ", and the tools' texts with " "; without tools it is empty.
std::string searchable(const WireSegment& segment);

// The ids of the segments whose searchable text contains the query, in chat
// order. The query is trimmed of white space and line breaks; nothing is left:
// no ids.
std::vector<std::string> matches(std::span<const WireSegment> segments, std::string_view query);

// A whole search as the node runs it: with a non-empty `ids`, those of them that
// are ids of the segments, in the given order (repeats stay; the query is not
// used); otherwise matches(segments, query).
std::vector<std::string> search(std::span<const WireSegment> segments, std::string_view query,
                                const std::optional<std::vector<std::string>>& ids);

}  // namespace WireChatFind

void wireDecode(const base::WireJSON&, const base::CodingOptions&, WireChatSearchResult&);
base::WireJSON wireEncode(const WireChatSearchResult&, const base::CodingOptions&);

}  // namespace varnel::wire
