/*
 * Hands transcripts one after another to a finder, turns the hits into wire form and sends one
 * batch per transcript that has any, then a closing batch marked done. The running total starts at
 * the memo hits, so transcripts share the room those left. The default finder drives the core
 * scan, while a place read from a transcript's head can name a conversation that has no session.
 * The job's stop flag is asked again around the slow steps; once a check sees it set, the scan
 * returns without a closing batch.
 */
#include "node/kit/history/history_search.h"

#include <algorithm>

#include "node/core/transcript/read_only_file.h"
#include "node/core/transcript/transcript_parser.h"
#include "node/core/workspace/workspace_list.h"

namespace varnel::kit {

namespace {

// Title, folder, session and last activity are the same for each hit of a transcript; the rest
// comes from the hit itself. A role other than User becomes Assistant.
wire::WireHistoryHit historyHitOf(const core::TranscriptHit& hit, const HistoryFile& file,
                                  const HistoryPlace& place) {
  return wire::WireHistoryHit{
      .conversation = file.conversation,
      .session = place.session,
      .segment = hit.id,
      .role = hit.role == core::TranscriptHit::Role::User ? wire::WireHistoryHit::Role::User
                                                          : wire::WireHistoryHit::Role::Assistant,
      .snippet = hit.snippet,
      .match = {hit.match.location, hit.match.length},
      .at = hit.at,
      .offset = hit.offset,
      .piece = std::nullopt,
      .title = place.title,
      .folder = place.folder,
      .lastActivity = file.modified,
  };
}

// How much of a transcript's head is read to name a conversation of no session.
constexpr std::size_t kHistoryHeadBytes = 262144;

}  // namespace

HistoryPlace HistorySearch::placeFromHead(const base::Uuid& conversation,
                                          const std::filesystem::path& path) {
  // Stays empty when the file cannot be opened, or when its first line is longer than the head;
  // the summary is then made from no lines.
  std::vector<std::string> lines;
  std::string head;
  if (auto file = core::ReadOnlyFile::open(path.string()); file.isOk())
    (void)file.value().readAt(0, kHistoryHeadBytes, head);
  // Whole lines only: a line cut by the head's end is no record.
  for (std::size_t at = 0, feed; (feed = head.find('\n', at)) != std::string::npos; at = feed + 1)
    lines.emplace_back(head, at, feed - at);
  const core::TranscriptSummary summary = core::TranscriptParser::summary(lines);
  // A throwaway session, built so that its own title rule picks the display title. With no real
  // session to name, the conversation's id fills both id arguments.
  const core::WorkspaceSession session(conversation, conversation,
                                       summary.customTitle ? summary.customTitle : summary.aiTitle,
                                       false);
  return HistoryPlace{.session = std::nullopt,
                      .title = session.displayTitle(summary.firstPrompt),
                      .folder = summary.cwd.value_or("")};
}

std::vector<core::TranscriptHit> HistorySearch::scanFile(const HistoryFile& file,
                                                         const core::TranscriptSearch& search,
                                                         std::size_t limit,
                                                         const std::function<bool()>& shouldStop) {
  // The scan is stopped by more than `limit` hits, not by `limit` itself: the extra hit tells the
  // caller that something was cut. With a limit of 20 it goes on at 20 and stops from 21.
  std::vector<core::TranscriptHit> hits;
  // A read failure keeps what came before it: the search goes on with the next file.
  (void)search.scan(
      file.path.string(), kScanChunkBytes,
      [&] { return shouldStop() || hits.size() > limit; },
      [&](std::vector<core::TranscriptHit> group) {
        hits.insert(hits.end(), std::make_move_iterator(group.begin()),
                    std::make_move_iterator(group.end()));
      });
  return hits;
}

void HistorySearch::scanTranscripts(const std::vector<HistoryFile>& files,
                                    const core::TranscriptSearch& search, std::size_t memoHits,
                                    const HistorySearchJob& job, const Finder& finder,
                                    const Namer& namer, const Send& send) {
  std::size_t total = memoHits;
  // Also keeps the loop from running with a full total, where the unsigned `kMaxHits - total`
  // would wrap around.
  bool truncated = memoHits >= kMaxHits;
  std::size_t withHits = 0;
  const auto shouldStop = [&job] { return job.isStopped(); };
  for (std::size_t index = 0; index < files.size() && !truncated; ++index) {
    const HistoryFile& file = files[index];
    if (job.isStopped()) return;
    // Reached only when another file remains, so a fiftieth transcript with hits that is also the
    // last file does not count as truncation.
    if (withHits >= kMaxTranscriptsWithHits) {
      truncated = true;
      break;
    }
    const std::size_t room = kMaxHits - total;
    const std::size_t limit = std::min(room, kMaxHitsPerTranscript);
    std::vector<core::TranscriptHit> hits = finder(file, search, limit, shouldStop);
    if (job.isStopped()) return;
    if (hits.empty()) continue;
    bool cutByTotal = false;
    if (hits.size() > limit) {
      hits.resize(limit);
      // Tells which limit did the cutting. With 35 hits at a total of 150, the room is 50 and the
      // cap of 20 cuts: no truncation. At 190 the room is 10 and the total cuts.
      cutByTotal = room <= kMaxHitsPerTranscript;
    }
    // Asked only once there are hits to name, since naming may itself read the file.
    const HistoryPlace place = namer(file);
    wire::WireHistoryHits batch{.request = job.request()};
    batch.hits.reserve(hits.size());
    for (const core::TranscriptHit& hit : hits) batch.hits.push_back(historyHitOf(hit, file, place));
    total += hits.size();
    if (job.isStopped()) return;
    send(std::move(batch));
    ++withHits;
    // Reaching 200 on the last file with nothing cut is a complete search.
    if (total >= kMaxHits) truncated = cutByTotal || index + 1 < files.size();
    if (total >= kMaxHits) break;
  }
  if (job.isStopped()) return;
  send(wire::WireHistoryHits{.request = job.request(), .done = true, .truncated = truncated});
}

}  // namespace varnel::kit
