#pragma once
// MemoStore: where the memo books live and how many pieces each session has.
//
// Each session's book is one file in the memos folder: the session id in lower case plus
// ".json", holding {"pieces": [...], "version": N} in the wire's JSON form (dates in
// milliseconds since 1970). A book without pieces has no file. The store keeps a count of
// pieces per session so the session list can show memo counts without opening files: it
// starts empty, the node counts the folder once in the background (`countFolder`, then
// `adopt`), and every write updates it (`remember`); a write made before the folder count
// is taken over wins over that count.
//
//   MemoStore store(dataDir / "memos");
//   store.adopt(MemoStore::countFolder(store.directory()));   // counting off the actor
//   auto book = MemoStore::read(store.fileFor(session), log, now);
//
// Thread safety: the store value is affine to the node's actor. The static functions do
// blocking file I/O and are thread-safe: call them on the blocking pool.
#include <cstdint>
#include <filesystem>
#include <map>
#include <set>

#include "base/async/clock.h"
#include "base/result.h"
#include "base/uuid.h"
#include "node/kit/memo/memo_book.h"
#include "platform/instance/log_lines.h"

namespace varnel::kit {

class MemoStore {
 public:
  explicit MemoStore(std::filesystem::path directory) : directory_(std::move(directory)) {}

  const std::filesystem::path& directory() const { return directory_; }
  // The book file of a session.
  std::filesystem::path fileFor(const base::Uuid& session) const;

  // Whether a session has stored memos: from the counts once they are complete or the
  // session was written since start; before that, whether its file exists (one stat).
  bool hasMemos(const base::Uuid& session) const;
  // The session's number of pieces, when it has any.
  std::optional<std::int64_t> count(const base::Uuid& session) const;
  // After a write of `book` for `session`: the count follows the book.
  void remember(const MemoBook& book, const base::Uuid& session);
  // Takes over a folder count; counts of sessions written meanwhile are newer and stay.
  void adopt(const std::map<base::Uuid, std::int64_t>& counted);
  bool isCounted() const { return isCounted_; }
  // Every session with stored pieces and its count (complete once a folder count is adopted).
  const std::map<base::Uuid, std::int64_t>& counts() const { return counts_; }

  // The number of pieces of every book in `directory` whose file name is a session id plus
  // ".json" (the extension exactly so). Books that cannot be read or decoded, and books
  // without pieces, are left out; a folder that cannot be listed counts nothing. Blocking.
  static std::map<base::Uuid, std::int64_t> countFolder(const std::filesystem::path& directory);

  // Reads a book. A missing file is an empty book. A file that exists but cannot be read or
  // decoded is moved aside in its folder to "<id>.unreadable-<UTC time, ':' as '-'>.json"
  // with an ERROR line, and the book starts empty. Fails only when such a file could not be
  // moved aside: the caller must then not write over it. Blocking.
  static base::Result<MemoBook> read(const std::filesystem::path& file, const platform::LogLines& log,
                                     base::Clock::WallTime now);

  // Writes a book: replaces the file atomically (creating the folder), or deletes it when
  // the book has no pieces. Fails with the failing call; the file then holds what it held
  // before. Blocking.
  static base::Result<void> write(const MemoBook& book, const std::filesystem::path& file);

 private:
  std::filesystem::path directory_;
  std::map<base::Uuid, std::int64_t> counts_;
  bool isCounted_ = false;
  std::set<base::Uuid> touched_;
};

}  // namespace varnel::kit
