#pragma once
// TranscriptWindow: the whole lines of a transcript around one byte position,
// around one record, or at the file's end, parsed, with where they lie and
// whether more lies before or after. For paging back through a conversation of
// hundreds of megabytes without reading all of it.
//
//   auto window = TranscriptWindow::read(path, std::nullopt, std::nullopt,
//                                        TranscriptWindow::span);   // the end
//   // next page back: read(path, window.start - 1, std::nullopt, span)
//
// A window holds whole lines only: an unfinished last line (one the agent is
// still writing) is left out. A window reads about 2 * span bytes plus what
// completes the lines at its edges; completing a line is bounded (maxLineSearch each way), so a
// file without line feeds cannot make it read everything. Locating a record scans the file in
// chunks without parsing JSON, and checks a candidate line's own top-level "uuid" before taking it.
//
// Failures: a file that cannot be opened or read gives the base::Error of that
// call. Every call does blocking I/O: run it off the node's actor.
//
// Thread safety: stateless functions and plain values; safe from any thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "node/core/chat/chat_log.h"

namespace varnel::core {

class ReadOnlyFile;

struct TranscriptWindow {
  // The usual distance read on each side of the centre.
  static constexpr std::int64_t span = 1048576;
  // The chunk size of a record search.
  static constexpr std::size_t locateChunk = 4194304;
  // How far a window looks past its centre for a line's end, and back before
  // its start for a line's beginning.
  static constexpr std::int64_t maxLineSearch = 67108864;

  std::vector<ChatLog::Line> lines{};
  std::int64_t start = 0;  // file offset of the first line's first byte
  std::int64_t end = 0;    // file offset just after the last line
  bool before = false;     // start > 0
  bool after = false;      // end < the file's size when the read began
  bool operator==(const TranscriptWindow&) const = default;

  // The window around `around` (clamped to the file), else around the record
  // whose "uuid" is `record`, else at the end of the file. Nothing when a
  // record was asked for and the file does not hold it.
  static base::Result<std::optional<TranscriptWindow>> read(
      const std::string& path, std::optional<std::int64_t> around,
      const std::optional<std::string>& record, std::int64_t span);

  // The file offset of the start of the line whose record has the top-level
  // "uuid" `id`; nothing when there is none. Reads the whole file in the worst
  // case, `chunk` bytes at a time.
  static base::Result<std::optional<std::int64_t>> locate(const std::string& id,
                                                         const ReadOnlyFile& file,
                                                         std::size_t chunk);
};

}  // namespace varnel::core
