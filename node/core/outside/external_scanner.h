#pragma once
// ExternalScanner: finds the agent sessions that run, or ran lately, outside the node,
// from the agent's two traces: one JSONL transcript per session under its projects folder
// (<projects>/<folder>/<session id>.jsonl) and one record per running agent process in
// its sessions folder (<sessions>/<pid>.json, read through a ClaudeProcessControl, which
// vouches that the process lives). Nothing here writes to the agent's files, and the
// secret key file beside each record is never opened.
//
//   ExternalScanner scanner({.projects = home + "/.claude/projects",
//                            .sessions = home + "/.claude/sessions", .ownMarker = marker},
//                           control);
//   auto sessions = scanner.scan(86400, knownIDs, ownPIDs, Date::now());   // off an actor
//
// Cost: a transcript is summarised once per (path, size, modification time) and a summary
// reads at most 512 KiB (the head and the tail); a project folder whose transcripts are all
// older than the window and that did not change is listed only on every 12th scan.
//
// Folder keys keep letter case: on Linux "/work/App" and "/work/app" are two folders.
//
// Thread safety: thread-safe. Two scans may overlap (the periodic scan and a resume's
// fresh one); the lock guards the caches and is held only to copy them in or out, never
// across file access. Every scan blocks on file I/O: call it from the blocking pool.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/date.h"
#include "node/core/agent/transcript_entry.h"
#include "node/core/outside/external_session.h"
#include "node/core/outside/takeover_rules.h"

namespace varnel::core {

class ExternalScanner {
 public:
  struct Paths {
    std::string projects;
    std::string sessions;
    // Text in the command line of the node's own agents (its settings folder).
    std::optional<std::string> ownMarker;
  };

  // Sessions not running beyond this many are left out (the newest are kept).
  static constexpr std::size_t kMaxNotRunning = 50;
  // A summary reads the whole file up to this size, else its head and tail halves.
  static constexpr std::uint64_t kWholeReadLimit = 524288;

  ExternalScanner(Paths paths, std::shared_ptr<const ClaudeProcessControl> control);

  const Paths& paths() const { return paths_; }
  const ClaudeProcessControl& control() const { return *control_; }

  // The outside sessions: live processes from their records (less `ownPIDs` and the
  // node's own commands) and the transcripts of the last `window` seconds, never the
  // sessions in `known` (lower-case ids). Running sessions first by activity, then at
  // most kMaxNotRunning others, newest first.
  std::vector<ExternalSession> scan(double window, const std::set<std::string>& known,
                                    const std::set<std::int32_t>& ownPIDs, base::Date now);
  // The same with the running processes given.
  std::vector<ExternalSession> scan(double window, const std::set<std::string>& known,
                                    const std::vector<RunningClaude>& running, base::Date now);

  // Marks the pid of an agent run the node started for a command of its own.
  void addCommand(std::int32_t pid);

  // How many transcripts were summarised (opened and read) so far.
  std::uint64_t summaries() const;

  // The summary of a transcript believed to be `size` bytes; empty when it cannot be read.
  static TranscriptSummary summarize(const std::string& path, std::uint64_t size);
  // The comparison key of a folder: links resolved and the path standardised (the path
  // as written when it does not resolve); letter case kept.
  static std::string folderKey(std::string_view path);
  // Lines of a chunk: split at line feeds; `dropFirst` drops the first (cut) line; a last
  // line without its line feed is never used. Invalid UTF-8 is replaced.
  static std::vector<std::string> lines(std::string_view bytes, bool dropFirst, bool dropLast);

 private:
  struct File {
    std::string id;  // lower-case session id
    std::string path;
    std::uint64_t size = 0;
    base::Date modified;
  };
  struct Cached {
    std::uint64_t size = 0;
    base::Date modified;
    TranscriptSummary summary;
  };
  struct FolderMark {
    base::Date modified;
    bool quiet = false;
  };
  using Cache = std::map<std::string, Cached>;

  std::vector<File> transcripts(double window, base::Date now);
  const TranscriptSummary& summaryOf(const File& file, Cache& cache,
                                     std::map<std::string, TranscriptSummary>& thisScan);

  const Paths paths_;
  const std::shared_ptr<const ClaudeProcessControl> control_;

  mutable std::mutex lock_;
  Cache cache_;                                // guarded by lock_
  std::map<std::string, FolderMark> folders_;  // guarded by lock_
  std::uint64_t scans_ = 0;                    // guarded by lock_
  std::set<std::int32_t> commands_;            // guarded by lock_
  std::uint64_t summaries_ = 0;                // guarded by lock_
};

}  // namespace varnel::core
