/*
 * Replaces the book in memory at once and gets it to disk through a single save loop. applyShares
 * gives each new book the next generation_, and saveLoop writes until written_ has caught up; a
 * failed write also ends the loop, and tickSave starts it again later. saved() waits on saves_,
 * which the loop notifies. None of this state is locked, so whatever touches it has to run on the
 * desk's executor.
 */
#include "node/kit/shares/share_desk.h"

#include <utility>

#include "base/async/spawn.h"
#include "base/files/atomic_file.h"

namespace varnel::kit {

namespace {

// The sessions (keys that are UUIDs) whose lists differ; a list on one side only differs.
std::set<base::Uuid> changedSessions(const ShareBook& before, const ShareBook& after) {
  std::set<base::Uuid> changed;
  const auto differs = [](const ShareBook& one, const ShareBook& other, std::set<base::Uuid>& into) {
    for (const auto& [key, list] : one.sessions) {
      const auto found = other.sessions.find(key);
      if (found != other.sessions.end() && found->second == list) continue;
      if (const auto session = base::Uuid::parse(key)) into.insert(*session);
    }
  };
  // The first pass cannot see a session that is only in after; the second adds it, and the set
  // absorbs doubles.
  differs(before, after, changed);
  differs(after, before, changed);
  return changed;
}

}  // namespace

ShareBook ShareDesk::load(const std::filesystem::path& file) {
  auto text = base::readWholeFile(file);
  if (text.isError()) return {};
  return ShareBook::decode(text.value()).normalized();
}

std::shared_ptr<ShareDesk> ShareDesk::create(Services services, ShareBook book) {
  return std::shared_ptr<ShareDesk>(new ShareDesk(std::move(services), std::move(book)));
}

// generation_ and written_ both start at 0, so the book handed in counts as already on disk and is
// not written before the first change.
ShareDesk::ShareDesk(Services services, ShareBook book)
    : services_(std::move(services)), book_(std::move(book).normalized()) {}

ShareDesk::WatchID ShareDesk::watch(Watcher watcher) {
  const WatchID id = nextWatch_++;
  watchers_.emplace(id, std::move(watcher));
  return id;
}

void ShareDesk::unwatch(WatchID id) { watchers_.erase(id); }

std::shared_ptr<const ShareBook> ShareDesk::snapshot() const {
  if (!snapshot_) snapshot_ = std::make_shared<const ShareBook>(book_);
  return snapshot_;
}

base::Task<ShareChange> ShareDesk::applyShares(ShareBook next) {
  auto self = shared_from_this();
  // From here to saveShares() nothing suspends, so two applies cannot mix: the before of one is
  // the after of the one taken just ahead of it.
  ShareChange change{.before = book_, .after = std::move(next).normalized(), .sessions = {}};
  change.sessions = changedSessions(change.before, change.after);
  book_ = change.after;
  snapshot_.reset();
  ++generation_;
  saveShares();
  // Copied because a watcher can suspend, and watch() or unwatch() during that time would change
  // the map under the loop. One removed meanwhile is still called for this change.
  std::vector<Watcher> watchers;
  for (const auto& [id, watcher] : watchers_) watchers.push_back(watcher);
  for (const Watcher& watcher : watchers) {
    auto watching = watcher(change);
    co_await watching;
  }
  // Clients are shown the change once it is on disk (or its write failed, which the owner
  // is told): a node restarted after they saw it still holds it.
  auto saving = saved();
  (void)co_await saving;
  if (services_.marks) {
    for (const base::Uuid& session : change.sessions) services_.marks->sharesChanged(session);
  }
  co_return change;
}

void ShareDesk::saveShares() {
  // A running loop sees the higher generation_ by itself; a second one beside it could let an
  // older book land last.
  if (stopped_ || saving_) return;
  saving_ = true;
  saveRetryAt_.reset();
  base::spawn(services_.executor, saveLoop, weak_from_this());
}

base::Task<void> ShareDesk::saveLoop(std::weak_ptr<ShareDesk> weak) {
  while (true) {
    auto self = weak.lock();
    if (!self) co_return;
    if (self->stopped_ || self->written_ >= self->generation_) {
      self->saving_ = false;
      self->saves_.notify(0);
      co_return;
    }
    // Number and bytes are taken together, before the wait. If 3 is being written while two
    // changes make it 5, written_ becomes 3 and the next round writes 5; 4 is never written.
    const std::int64_t generation = self->generation_;
    std::string bytes = self->book_.encode();
    std::filesystem::path file = self->services_.file;
    base::BlockingPool& pool = self->services_.pool;
    // The loop does not keep the desk alive during the write; the pool works on its own copies.
    self.reset();
    // The file holds names and e-mail addresses: the owner's only.
    auto writing = base::offThread(pool, [file = std::move(file), bytes = std::move(bytes)] {
      auto replaced = base::requireReplaced(base::replaceFile(file, bytes, base::FileAccess::Private));
      return replaced.isError() ? std::optional<std::string>(replaced.error().text()) : std::nullopt;
    });
    const std::optional<std::string> failure = co_await writing;
    self = weak.lock();
    if (!self) co_return;
    self->attempted_ = generation;
    if (!failure) {
      self->written_ = generation;
      if (self->failing_) {
        self->failing_.reset();
        self->services_.log.info(std::string(kSavedAgain));
        if (self->services_.clients) self->services_.clients->tellOwners(std::string(kSavedAgain));
      }
      self->saves_.notify(0);
      continue;
    }
    self->services_.log.error(std::string(kSaveFailed) + *failure);
    if (!self->failing_ && self->services_.clients)
      self->services_.clients->tellOwners(std::string(kSaveFailedOwner) + *failure);
    self->failing_ = *failure;
    self->saveRetryAt_ = self->services_.clock.steadyNow() + kSaveRetry;
    self->saving_ = false;
    self->saves_.notify(0);
    co_return;
  }
}

void ShareDesk::tickSave() {
  if (!failing_ || saving_ || !saveRetryAt_) return;
  // A failure at 100 s sets the retry to 105 s: a tick at 104 returns here, one at 105 writes.
  if (services_.clock.steadyNow() < *saveRetryAt_) return;
  saveShares();
}

base::Task<bool> ShareDesk::saved() {
  auto self = shared_from_this();
  const std::int64_t wanted = generation_;
  while (true) {
    const auto since = saves_.notifiedCount();
    if (written_ >= wanted) co_return true;
    // An earlier failure is final only while no loop runs; a running one may still land the book.
    if (!saving_ && (failing_ || stopped_)) co_return false;
    auto waiting = saves_.wait(0, services_.executor.clock().steadyNow() + std::chrono::hours(1),
                               base::WaitOptions{.check = std::nullopt, .since = since});
    const base::WaitEnd end = co_await waiting;
    if (end == base::WaitEnd::Cancelled || end == base::WaitEnd::Closed) co_return false;
  }
}

}  // namespace varnel::kit
