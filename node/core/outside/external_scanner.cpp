/*
 * Builds the list of outside sessions by joining transcript files on disk with live agent
 * processes. A scan lists the transcripts, matches them to processes by session id or by folder,
 * summarises just those it needs, and then adds recorded processes that have no listed transcript.
 * The folder marks and the summary cache carry over between scans: a scan copies them out under
 * the lock, works on its own copy and puts the result back at the end. When scans overlap, the
 * last one to store wins, which can cost repeated reads.
 */
#include "node/core/outside/external_scanner.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "base/text/case_mapping.h"
#include "base/text/utf8.h"
#include "base/uuid.h"
#include "node/core/transcript/transcript_parser.h"
#include "node/core/workspace/workspace_list.h"

namespace varnel::core {

namespace {

// Joins seconds and nanoseconds, so 5 s and 500000000 ns give 5.5. The fraction matters because
// the folder marks and the summary cache detect changes by comparing these dates for equality.
base::Date modifiedOf(const struct stat& info) {
  return base::Date::fromSecondsSince1970(static_cast<double>(info.st_mtim.tv_sec) +
                                          static_cast<double>(info.st_mtim.tv_nsec) / 1e9);
}

// Names in a folder, in listing order; nothing when it cannot be listed.
std::optional<std::vector<std::string>> listNames(const std::string& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return std::nullopt;
  std::vector<std::string> names;
  while (dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    // Copied into a string, since a later readdir may overwrite the entry's storage.
    names.emplace_back(name);
  }
  ::closedir(dir);
  return names;
}

// Reads up to `count` bytes at `offset` (to the end when count is absent); a failed read
// counts as what was read before it.
std::string readAt(int fd, std::uint64_t offset, std::optional<std::uint64_t> count) {
  std::string out;
  char buffer[65536];
  for (;;) {
    std::size_t want = sizeof buffer;
    if (count) {
      if (out.size() >= *count) break;
      want = std::min<std::uint64_t>(want, *count - out.size());
    }
    // The position follows from what has been gathered, so a short read simply continues where it
    // stopped.
    const ssize_t got = ::pread(fd, buffer, want, static_cast<off_t>(offset + out.size()));
    if (got <= 0) break;
    out.append(buffer, static_cast<std::size_t>(got));
  }
  return out;
}

// Builds a temporary WorkspaceSession just to call displayTitle, so outside sessions are titled by
// the same rule as the workspace's own.
std::string title(const base::Uuid& id, const std::optional<std::string>& candidate,
                  const std::optional<std::string>& firstPrompt) {
  return WorkspaceSession(id, id, candidate, false).displayTitle(firstPrompt);
}

}  // namespace

ExternalScanner::ExternalScanner(Paths paths, std::shared_ptr<const ClaudeProcessControl> control)
    : paths_(std::move(paths)), control_(std::move(control)) {}

void ExternalScanner::addCommand(std::int32_t pid) {
  std::lock_guard guard(lock_);
  commands_.insert(pid);
}

std::uint64_t ExternalScanner::summaries() const {
  std::lock_guard guard(lock_);
  return summaries_;
}

std::vector<std::string> ExternalScanner::lines(std::string_view bytes, bool dropFirst,
                                                bool dropLast) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = bytes.find('\n', start);
    if (end == std::string_view::npos) {
      out.emplace_back(base::text::decodeUtf8Lossy(bytes.substr(start)));
      break;
    }
    out.emplace_back(base::text::decodeUtf8Lossy(bytes.substr(start, end - start)));
    start = end + 1;
  }
  // The last piece is whatever follows the final line feed: an unfinished line, or an empty string
  // when the chunk ends with a line feed. "a", line feed, "b" therefore yields just "a", because
  // "b" may still be being written.
  const bool keepLast = !dropLast && !bytes.empty() && bytes.back() == '\n';
  if (!keepLast && !out.empty()) out.pop_back();
  // Runs after the last piece was removed, so a chunk without a line feed is already empty here
  // and the check is needed.
  if (dropFirst && !out.empty()) out.erase(out.begin());
  return out;
}

TranscriptSummary ExternalScanner::summarize(const std::string& path, std::uint64_t size) {
  TranscriptSummary summary;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return summary;
  constexpr std::uint64_t kHalf = kWholeReadLimit / 2;
  if (size > kWholeReadLimit) {
    // The head usually ends inside a line, hence dropLast. For 600000 bytes it covers 0 to 262143,
    // the tail starts at 337856, and the bytes between are not read.
    const auto head = lines(readAt(fd, 0, kHalf), false, true);
    TranscriptParser::summarize(head, summary);
    // The tail usually starts inside a line, so its first piece is dropped. It has no byte limit
    // and therefore also takes in lines appended since the size was measured.
    const auto tail = lines(readAt(fd, size - kHalf, std::nullopt), true, false);
    TranscriptParser::summarize(tail, summary);
  } else {
    const auto all = lines(readAt(fd, 0, std::nullopt), false, false);
    TranscriptParser::summarize(all, summary);
  }
  ::close(fd);
  return summary;
}

std::string ExternalScanner::folderKey(std::string_view path) {
  std::error_code error;
  const std::filesystem::path given{std::string(path)};
  // canonical fails for a folder that no longer exists; the fallback then tidies the text without
  // looking at the disk, turning "/work/./app/../x" into "/work/x".
  auto resolved = std::filesystem::canonical(given, error);
  if (error) return given.lexically_normal().string();
  return resolved.string();
}

std::vector<ExternalScanner::File> ExternalScanner::transcripts(double window, base::Date now) {
  const auto entries = listNames(paths_.projects);
  if (!entries) return {};
  std::map<std::string, FolderMark> previous;
  bool fullPass = false;
  {
    std::lock_guard guard(lock_);
    ++scans_;
    // The counter was just raised, so the first scan is a full pass, then the 13th, the 25th and
    // so on.
    fullPass = scans_ % 12 == 1;
    previous = folders_;
  }
  // Built afresh instead of edited, so marks of folders that have disappeared drop out.
  std::map<std::string, FolderMark> marks;
  std::vector<File> files;
  for (const std::string& entry : *entries) {
    const std::string folder = paths_.projects + "/" + entry;
    struct stat info {};
    if (::stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) continue;
    // Read before the folder is listed, so an entry added during the listing normally leaves a
    // newer time than the mark and the folder is looked at again.
    const base::Date folderTime = modifiedOf(info);
    if (!fullPass) {
      const auto known = previous.find(folder);
      // A folder's time changes when entries are added or removed, not when a file in it grows. An
      // append to an old transcript can thus go unnoticed here until the next full pass.
      if (known != previous.end() && known->second.quiet && known->second.modified == folderTime &&
          now.secondsSince(folderTime) > window) {
        // The mark must be carried over, or the next scan would not know the folder and would list
        // it.
        marks.emplace(folder, known->second);
        continue;
      }
    }
    const auto names = listNames(folder);
    if (!names) continue;
    bool quiet = true;
    for (const std::string& name : *names) {
      // The suffix ".jsonl" has 6 characters, so a longer name is required to leave a stem, which
      // must then parse as a UUID.
      if (name.size() <= 6 || !name.ends_with(".jsonl")) continue;
      const auto id = base::Uuid::parse(std::string_view(name).substr(0, name.size() - 6));
      if (!id) continue;
      const std::string path = folder + "/" + name;
      struct stat file {};
      if (::stat(path.c_str(), &file) != 0 || !S_ISREG(file.st_mode)) continue;
      const base::Date modified = modifiedOf(file);
      // One transcript inside the window keeps the whole folder from being skipped next time. An
      // age equal to the window still counts as recent, as it does in scan.
      if (now.secondsSince(modified) <= window) quiet = false;
      files.push_back({id->lowerText(), path, static_cast<std::uint64_t>(file.st_size), modified});
    }
    marks.emplace(folder, FolderMark{folderTime, quiet});
  }
  {
    std::lock_guard guard(lock_);
    folders_ = std::move(marks);
  }
  return files;
}

// Looks first in this scan's results by id, then in the cache by path, and reads the file last.
// The cache passed in is the scan's own copy and needs no lock; the returned reference stays valid
// because later insertions into a std::map do not move its elements.
const TranscriptSummary& ExternalScanner::summaryOf(
    const File& file, Cache& cache, std::map<std::string, TranscriptSummary>& thisScan) {
  if (auto found = thisScan.find(file.id); found != thisScan.end()) return found->second;
  auto cached = cache.find(file.path);
  if (cached == cache.end() || cached->second.size != file.size ||
      cached->second.modified != file.modified) {
    Cached fresh{file.size, file.modified, summarize(file.path, file.size)};
    {
      std::lock_guard guard(lock_);
      ++summaries_;
    }
    cached = cache.insert_or_assign(file.path, std::move(fresh)).first;
  }
  return thisScan.emplace(file.id, cached->second.summary).first->second;
}

std::vector<ExternalSession> ExternalScanner::scan(double window,
                                                   const std::set<std::string>& known,
                                                   const std::set<std::int32_t>& ownPIDs,
                                                   base::Date now) {
  // Own pids and command pids are merged first, so the lock is released before the records are
  // read.
  std::set<std::int32_t> excluded = ownPIDs;
  {
    std::lock_guard guard(lock_);
    excluded.insert(commands_.begin(), commands_.end());
  }
  std::vector<RunningClaude> running;
  for (const ClaudeSessionRecord& record : control_->records(paths_.sessions)) {
    if (record.oneShot || excluded.count(record.pid)) continue;
    running.push_back({.pid = record.pid,
                       .sessionID = base::text::asciiLowercased(record.sessionID),
                       .cwd = record.cwd,
                       .busy = record.busy,
                       .name = record.name,
                       .updatedAt = record.updatedAt,
                       .waiting = record.waiting,
                       .recorded = true});
  }
  return scan(window, known, running, now);
}

std::vector<ExternalSession> ExternalScanner::scan(double window,
                                                   const std::set<std::string>& known,
                                                   const std::vector<RunningClaude>& running,
                                                   base::Date now) {
  std::vector<File> files = transcripts(window, now);
  Cache cache;
  {
    std::lock_guard guard(lock_);
    cache = cache_;
  }
  std::map<std::string, TranscriptSummary> thisScan;

  // Holds every listed transcript's id, even those that end up not being reported, so that the
  // record pass below does not add them.
  std::set<std::string> listedIDs;
  for (const File& file : files) listedIDs.insert(file.id);
  // The pointers refer to elements of the caller's vector, which must stay unchanged during the
  // scan. If two processes name the same session, the later one wins.
  std::map<std::string, const RunningClaude*> byID;
  std::map<std::string, int> unnamedByFolder;
  for (const RunningClaude& process : running) {
    if (process.sessionID) {
      byID[*process.sessionID] = &process;
    } else if (process.cwd) {
      ++unnamedByFolder[folderKey(*process.cwd)];
    }
  }

  // Folder claims: a live agent whose record names no session runs the newest
  // transcript of its folder.
  std::set<std::string> claimed;
  const auto anyUnclaimed = [&] {
    return std::any_of(unnamedByFolder.begin(), unnamedByFolder.end(),
                       [](const auto& entry) { return entry.second > 0; });
  };
  if (anyUnclaimed()) {
    std::vector<const File*> newest;
    for (const File& file : files) newest.push_back(&file);
    std::stable_sort(newest.begin(), newest.end(), [](const File* a, const File* b) {
      return a->modified.secondsSince1970() > b->modified.secondsSince1970();
    });
    // Limits how many transcripts are examined for claims, since each may need a file read. Known
    // sessions and those matched by id are passed over without using it up.
    int budget = 40;
    for (const File* file : newest) {
      if (known.count(file->id) || byID.count(file->id)) continue;
      if (budget == 0 || !anyUnclaimed()) break;
      --budget;
      const TranscriptSummary& summary = summaryOf(*file, cache, thisScan);
      if (!summary.cwd) continue;
      auto count = unnamedByFolder.find(folderKey(*summary.cwd));
      if (count != unnamedByFolder.end() && count->second > 0) {
        // Each claim uses up one process: two unnamed agents in a folder claim its two newest
        // eligible transcripts, and a third transcript stays unclaimed.
        --count->second;
        claimed.insert(file->id);
      }
    }
  }

  std::vector<ExternalSession> sessions;
  std::set<std::string> reported;
  for (const File& file : files) {
    if (known.count(file.id) || reported.count(file.id)) continue;
    const auto matched = byID.find(file.id);
    const RunningClaude* process = matched == byID.end() ? nullptr : matched->second;
    const bool isClaimed = claimed.count(file.id) > 0;
    const bool isRunning = process != nullptr || isClaimed;
    // The window applies just to sessions that are not running; a live one is listed however old
    // its transcript is.
    if (!isRunning && now.secondsSince(file.modified) > window) continue;
    const auto id = base::Uuid::parse(file.id);
    if (!id) continue;
    const TranscriptSummary& summary = summaryOf(file, cache, thisScan);
    std::optional<std::string> folder = summary.cwd;
    // A transcript that gives no folder can still be listed with the one its process reports.
    if (!folder && process) folder = process->cwd;
    if (!folder) continue;
    reported.insert(file.id);
    ExternalSession session{.id = *id,
                            .folder = *folder,
                            .folderKey = folderKey(*folder),
                            .title = "",
                            .lastActivity = file.modified,
                            .running = isRunning,
                            .transcript = file.path};
    if (process) {
      session.busy = process->busy ? process->busy : summary.midTurn;
      session.waiting = process->waiting;
    } else if (isClaimed) {
      session.busy = summary.midTurn;
    }
    std::optional<std::string> candidate = summary.customTitle;
    // Title order: the custom title, the process's name, the AI title. The first prompt is handed
    // to displayTitle separately.
    if (!candidate && process) candidate = process->name;
    if (!candidate) candidate = summary.aiTitle;
    session.title = title(*id, candidate, summary.firstPrompt);
    sessions.push_back(std::move(session));
  }

  for (const auto& [sessionID, process] : byID) {
    // Adds live sessions from their records when no transcript was listed for them. Processes not
    // marked as recorded are left out.
    if (!process->recorded || listedIDs.count(sessionID) || known.count(sessionID) ||
        reported.count(sessionID)) {
      continue;
    }
    const auto id = base::Uuid::parse(sessionID);
    if (!id || !process->cwd) continue;
    reported.insert(sessionID);
    sessions.push_back({.id = *id,
                        .folder = *process->cwd,
                        .folderKey = folderKey(*process->cwd),
                        .title = title(*id, process->name, std::nullopt),
                        .lastActivity = process->updatedAt.value_or(now),
                        .running = true,
                        .busy = process->busy,
                        .transcript = std::nullopt,
                        .waiting = process->waiting});
  }

  // These views point into files, which must not change until the cache has been trimmed.
  std::set<std::string_view> listedPaths;
  for (const File& file : files) listedPaths.insert(file.path);
  // Drops summaries of transcripts not listed by this scan, so the cache does not grow with
  // deleted files.
  std::erase_if(cache, [&](const auto& entry) { return !listedPaths.count(entry.first); });
  {
    std::lock_guard guard(lock_);
    cache_ = std::move(cache);
  }

  std::stable_sort(sessions.begin(), sessions.end(),
                   [](const ExternalSession& a, const ExternalSession& b) {
                     return a.lastActivity.secondsSince1970() > b.lastActivity.secondsSince1970();
                   });
  std::vector<ExternalSession> out;
  std::size_t notRunning = 0;
  for (ExternalSession& session : sessions) {
    // The counter rises just for sessions that are not running: 60 of those and 3 running give 50
    // + 3 = 53. The loop continues rather than stops, because an older running session may still
    // follow.
    if (!session.running && ++notRunning > kMaxNotRunning) continue;
    out.push_back(std::move(session));
  }
  return out;
}

}  // namespace varnel::core
