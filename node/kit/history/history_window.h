#pragma once
// HistoryWindow: a window on a past conversation, laid out as the same chat segments a live
// session's viewers get, around a byte offset of the transcript, around the record a segment
// id names, or at the transcript's end; with the segment to scroll to.
//
//   auto window = HistoryWindow::build({.request = "w1", .conversation = id, .offset = hit.offset,
//                                       .segment = hit.segment},
//                                      roots, place, running);
//
// A conversation that no root holds, a transcript that cannot be read, or a record that is not
// in it gives the empty window with the error "history.notFound" (the place's session, title
// and folder and `running` still filled in).
//
// Thread safety: pure functions over the file system; blocking, safe from any thread. Run
// them on the blocking pool, never on an actor.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/uuid.h"
#include "node/core/transcript/transcript_window.h"
#include "node/kit/history/history_search.h"
#include "node/wire/session/wire_history.h"

namespace varnel::kit::HistoryWindow {

// 1 MiB of transcript on each side of the centre.
inline constexpr std::int64_t kSpan = 1048576;

struct Request {
  std::string request;
  base::Uuid conversation;
  std::optional<std::int64_t> offset;   // byte offset of a transcript line
  std::optional<std::string> segment;   // a segment id ("<record>" or "<record>#<part>")
};

wire::WireHistoryWindow build(const Request& request,
                              const std::vector<std::filesystem::path>& roots,
                              const std::optional<HistoryPlace>& place, bool running);

// The segment to scroll to for `key`: the segment with exactly that id, else the first one of
// the same record (the part before "#"), else none.
std::optional<std::string> target(const std::string& key,
                                  const std::vector<wire::WireSegment>& segments);

// The id of the first user-text or assistant-text entry of the window's line that begins
// exactly at `offset`; none when no line begins there or it holds no such entry.
std::optional<std::string> firstEntry(const core::TranscriptWindow& window, std::int64_t offset);

}  // namespace varnel::kit::HistoryWindow
