#pragma once
// MemoDesk: the node's memo books in use. It keeps the books that clients look at in
// memory, loads a book once however many ask for it meanwhile, writes every change of a
// session strictly after the one before it (a load waits for the writes of its session),
// drops books nobody focuses, and keeps the piece counts the session list shows.
//
//   auto desk = MemoDesk::create(node, dataDir / "memos", log, clock, hooks);
//   co_await desk->countAtStart();
//   MemoBook book = co_await desk->book(session);
//   desk->store(book.adding(piece, {}).value(), session);   // written off the actor, in order
//
// Clients see a change only once it is on disk: `hooks.bookChanged` and `hooks.countsChanged`
// follow the write that made the change durable, and `shown` / `shownCount` give the book and
// count as on disk while later changes wait for their writes (a node killed meanwhile never
// loses a change a client was shown).
//
// A write that fails is an ERROR line and a call of `hooks.writeFailed`: the book stays in
// memory as the session's current one, and the next change writes the whole book again.
//
// Threading contract: affine to its executor (the node's actor): call everything there.
// File reads and writes run on the executor's blocking pool; the tasks that wait for them
// hold the desk weakly.
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>

#include "base/async/executor.h"
#include "base/async/task.h"
#include "base/async/waiters.h"
#include "node/kit/memo/memo_store.h"
#include "platform/instance/log_lines.h"

namespace varnel::kit {

class MemoDesk : public std::enable_shared_from_this<MemoDesk> {
 public:
  struct Hooks {
    // A book of a session (stored or emptied) is on disk: tell its viewers.
    std::function<void(const base::Uuid& session, const MemoBook& book)> bookChanged;
    // The piece counts on disk that the session list shows changed: publish the state.
    std::function<void()> countsChanged;
    // Writing a session's book failed (already logged).
    std::function<void(const base::Uuid& session)> writeFailed;
  };

  static std::shared_ptr<MemoDesk> create(base::Executor& executor, std::filesystem::path directory,
                                          platform::LogLines log, const base::Clock& clock,
                                          Hooks hooks);

  const MemoStore& counts() const { return store_; }

  // Counts every book of the folder off the actor and takes the counts over.
  base::Task<void> countAtStart();
  // The session's current book, loaded when not in memory. A file that could not be moved
  // aside after a failed read gives an empty book that is never written over the file.
  base::Task<MemoBook> book(base::Uuid session);
  // Makes `book` the session's current book and writes it after the session's earlier writes;
  // it is published once written.
  void store(MemoBook book, const base::Uuid& session);
  // Deletes a session's memos (a closed session): an empty book one version up.
  void drop(const base::Uuid& session);
  // Forgets books that no client focuses and that no load or write needs, keeping those with
  // changes not on disk.
  void dropIdle(const std::set<base::Uuid>& focused);
  // Whether a session's book is in memory (for tests and the idle rule).
  bool holds(const base::Uuid& session) const { return books_.contains(session); }
  // The session's book in memory; null when it is not there.
  const MemoBook* held(const base::Uuid& session) const {
    auto found = books_.find(session);
    return found == books_.end() ? nullptr : &found->second;
  }
  // The session's book as on disk, when in memory: what clients may be shown.
  const MemoBook* shown(const base::Uuid& session) const {
    auto found = shown_.find(session);
    return found == shown_.end() ? nullptr : &found->second;
  }
  // The session's piece count as on disk (what the session list shows); none for no memos.
  std::optional<std::int64_t> shownCount(const base::Uuid& session) const;
  // Whether a session's book has changes not yet on disk.
  bool isUnsaved(const base::Uuid& session) const { return unsaved_.contains(session); }
  // Whether any write is queued or running.
  bool writing() const { return !writes_.empty(); }
  // Ends once no write is queued or running, or at `deadline` (a stop waits here).
  base::Task<void> written(base::Clock::SteadyTime deadline);

  ~MemoDesk();

 private:
  MemoDesk(base::Executor& executor, std::filesystem::path directory, platform::LogLines log,
           const base::Clock& clock, Hooks hooks);
  static base::Task<void> writeAll(std::weak_ptr<MemoDesk> weak, base::Uuid session);

  base::Executor& executor_;
  MemoStore store_;
  platform::LogLines log_;
  const base::Clock& clock_;
  Hooks hooks_;
  std::map<base::Uuid, MemoBook> books_;
  std::map<base::Uuid, MemoBook> shown_;  // the books as last read or written
  // The count on disk of a session whose newer count waits for its write.
  std::map<base::Uuid, std::optional<std::int64_t>> shownCounts_;
  std::set<base::Uuid> loading_;
  std::map<base::Uuid, std::deque<MemoBook>> writes_;  // queued books; the front is being written
  std::set<base::Uuid> unsaved_;
  std::set<base::Uuid> locked_;  // files that could not be read nor moved aside
  base::Waiters<base::Uuid> settled_;  // a load or the writes of a session ended
};

}  // namespace varnel::kit
