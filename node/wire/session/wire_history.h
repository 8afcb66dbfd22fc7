#pragma once
// The records of history search and the history window:
//
//   WireHistoryHit     one search hit in a past transcript or a memo book
//   WireHistoryHits    a batch of hits for one search request ("historyHits", under "result")
//   WireHistoryWindow  a window on a past conversation ("historyWindow", under "window")
//
// Dates travel as the coding options say (milliseconds since 1970 on the wire).
// A hit's role reads leniently: "user" and "memo" are theirs, any other text is
// Assistant; base::enumFromRaw<WireHistoryHit::Role> stays strict.
//
// Thread safety: plain values; safe to share read-only between threads.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/date.h"
#include "base/json/coding.h"
#include "base/uuid.h"
#include "node/wire/session/wire_segment.h"
#include "node/wire/vocabulary/wire_text.h"

namespace varnel::wire {

struct WireHistoryHit {
  enum class Role { User, Assistant, Memo };

  base::Uuid conversation{};             // the conversation (transcript) id
  std::optional<base::Uuid> session{};   // the node session that holds it, when known
  std::optional<std::string> segment{};  // transcript entry id, or the memo piece's segment
  Role role = Role::Assistant;
  std::string snippet{};                 // one line around the match, "…" where cut
  std::vector<std::int64_t> match{};     // start and length in `snippet`, UTF-16 units
  std::optional<base::Date> at{};        // when the message or piece was written
  std::optional<std::int64_t> offset{};  // transcript hits: byte offset of the line
  std::optional<std::string> piece{};    // memo hits: the memo piece's id
  std::string title{};
  std::string folder{};       // "" when unknown
  base::Date lastActivity{};  // the transcript file's modification date

  bool operator==(const WireHistoryHit&) const = default;
};

struct WireHistoryHits {
  std::string request{};
  std::vector<WireHistoryHit> hits{};
  bool done = false;       // true only on the last batch
  bool truncated = false;  // on the last batch: a limit cut the search short

  bool operator==(const WireHistoryHits&) const = default;
};

struct WireHistoryWindow {
  std::string request{};
  base::Uuid conversation{};
  std::optional<base::Uuid> session{};  // the node session holding it, when known
  std::string title{};                  // "" in an error window
  std::string folder{};                 // "" when unknown
  std::vector<WireSegment> segments{};  // oldest first; none in an error window
  std::optional<std::string> target{};  // the id of the segment to scroll to
  std::int64_t start = 0;               // byte offset where the window begins
  std::int64_t end = 0;                 // byte offset where it ends
  bool before = false;                  // the transcript has more before `start`
  bool after = false;                   // the transcript has more after `end`
  bool running = false;                 // the conversation is running now
  std::optional<WireText> error{};      // why there is no window

  // The error window for a conversation that cannot be found: empty, with the
  // text "history.notFound".
  static WireHistoryWindow notFound(std::string request, base::Uuid conversation);

  bool operator==(const WireHistoryWindow&) const = default;
};

// Raw texts: "user", "assistant", "memo".
std::span<const base::EnumName<WireHistoryHit::Role>> enumNames(WireHistoryHit::Role);

void wireDecode(const base::WireJSON&, const base::CodingOptions&, WireHistoryHit&);
base::WireJSON wireEncode(const WireHistoryHit&, const base::CodingOptions&);
void wireDecode(const base::WireJSON&, const base::CodingOptions&, WireHistoryHits&);
base::WireJSON wireEncode(const WireHistoryHits&, const base::CodingOptions&);
void wireDecode(const base::WireJSON&, const base::CodingOptions&, WireHistoryWindow&);
base::WireJSON wireEncode(const WireHistoryWindow&, const base::CodingOptions&);

}  // namespace varnel::wire
