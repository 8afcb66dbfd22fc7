#pragma once
// The transcript half of a history search: the files of the listing in order, each
// searched by a finder on a blocking-pool thread, one batch of hits per transcript sent as
// it is found, then the final batch that says whether a limit cut the search short.
//
// Limits: 200 hits per search (memo hits included), 20 kept per transcript, and the search
// ends once 50 transcripts have given hits. `truncated` on the final batch is true exactly
// when the memo hits alone reached 200, when 50 transcripts gave hits and files remained,
// or when the 200th hit came before the last file or inside a transcript that still had
// more hits than the room; cutting one transcript to 20 does not count.
//
//   auto job = std::make_shared<HistorySearchJob>(request);
//   co_await offThread([=] { HistorySearch::scanTranscripts(files, search, memoHits, *job,
//                                                           finder, namer, send); });
//
// Thread safety: `HistorySearchJob` is thread-safe (the actor stops it, the scanning thread
// asks). `scanTranscripts` blocks; it touches only what it is given.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/uuid.h"
#include "node/core/transcript/transcript_search.h"
#include "node/kit/client/history_search_job.h"
#include "node/kit/history/history_files.h"
#include "node/wire/session/wire_history.h"

namespace varnel::kit {

// Where a conversation lives among the node's sessions, or what its transcript says of it.
struct HistoryPlace {
  std::optional<base::Uuid> session;  // none for a conversation of no session of the node
  std::string title;
  std::string folder;  // "" when unknown
  bool operator==(const HistoryPlace&) const = default;
};

namespace HistorySearch {

inline constexpr std::size_t kMaxHits = 200;
inline constexpr std::size_t kMaxHitsPerTranscript = 20;
inline constexpr std::size_t kMaxTranscriptsWithHits = 50;
inline constexpr std::size_t kScanChunkBytes = 4194304;

// The hits of one transcript: may return more than `limit` (hits come in groups); stops
// reading when `shouldStop` says so.
using Finder = std::function<std::vector<core::TranscriptHit>(
    const HistoryFile&, const core::TranscriptSearch&, std::size_t limit,
    const std::function<bool()>& shouldStop)>;
// The place that names a transcript's hits.
using Namer = std::function<HistoryPlace(const HistoryFile&)>;
// Sends one batch to the client; called from the scanning thread.
using Send = std::function<void(wire::WireHistoryHits)>;

// The place of a conversation that belongs to no session of the node, from its transcript's
// head: the display title (custom title, else AI title, else the first prompt) and the
// recorded working folder ("" when none). Reads at most 256 KiB of the file.
HistoryPlace placeFromHead(const base::Uuid& conversation, const std::filesystem::path& path);

// The default finder: the transcript scan in 4 MiB chunks, stopping once more hits than
// `limit` were collected. A file that cannot be read gives what was collected before.
std::vector<core::TranscriptHit> scanFile(const HistoryFile& file,
                                          const core::TranscriptSearch& search, std::size_t limit,
                                          const std::function<bool()>& shouldStop);

// Runs the transcript half of a search after `memoHits` memo hits were sent, and sends the
// final batch, unless the job is stopped, in which case it ends without sending anything.
void scanTranscripts(const std::vector<HistoryFile>& files, const core::TranscriptSearch& search,
                     std::size_t memoHits, const HistorySearchJob& job, const Finder& finder,
                     const Namer& namer, const Send& send);

}  // namespace HistorySearch
}  // namespace varnel::kit
