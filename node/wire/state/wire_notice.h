#pragma once
// WireNotice: one user-facing notice about a session (it finished its turn, waits
// for a permission answer, exited, or was shared with this node's account), as the
// node state's `notices` carries it. A client marks a notice seen by its `id`.
//
//   WireNotice notice{.id = WireNotice::idFor(node, session, 7), .session = session,
//                     .kind = WireNotice::Kind::Finished, .title = "my-app",
//                     .body = "작업을 마쳤어요", .at = now};
//
// Reading is strict except for `kind`: a string that names no kind reads as
// Finished (a value that is not a string still fails). Equality compares all eight
// fields, so a notice whose time or text changes makes the node state differ.
//
// Thread safety: plain values; the functions are pure.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "base/date.h"
#include "base/json/coding.h"
#include "base/uuid.h"
#include "node/wire/state/session_watch.h"
#include "node/wire/vocabulary/wire_text.h"

namespace varnel::wire {

struct WireNotice {
  enum class Kind {
    Finished,    // "finished": the session finished its turn
    Permission,  // "permission": the session waits for a permission answer
    Exited,      // "exited": the session's process ended
    Shared,      // "shared": a session of another account was newly shared with us
  };

  // Own notices: "<node>/<session>/<sequence>" (see idFor); received
  // shares: "share/" followed by the share's id in lower case.
  std::string id{};
  base::Uuid session{};
  std::optional<bool> external{};  // the node writes true or leaves it out
  Kind kind = Kind::Finished;
  std::string title{};
  std::string body{};  // Korean
  base::Date at{};
  std::optional<WireText> bodyText{};  // what `body` was rendered from

  // The id of a notice of the node's own notice book: both UUIDs in lower-case
  // canonical text and the sequence in decimal, joined by "/".
  static std::string idFor(const base::Uuid& node, const base::Uuid& session,
                           std::int64_t sequence);
  // A session watch event's kind as a notice kind, one to one (no event is Shared).
  static Kind kindOf(SessionWatch::Event::Kind event);

  bool operator==(const WireNotice&) const = default;
};

std::span<const base::EnumName<WireNotice::Kind>> enumNames(WireNotice::Kind);

void wireDecode(const base::WireJSON& value, const base::CodingOptions& options, WireNotice& out);
base::WireJSON wireEncode(const WireNotice& value, const base::CodingOptions& options);

}  // namespace varnel::wire
