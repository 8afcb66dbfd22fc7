#pragma once
// ShareDesk: the node's share book and the one step that changes it. It holds the only
// `ShareBook` in memory, answers every other area's questions about it (who the guests of a
// session are, which role an account holds, which sessions an account may see, whether a
// session has a writer), and takes every change through `applyShares`: normalise, save
// "shares.json", let the watchers act on the change (a guest losing a session loses it
// before the change is acknowledged), mark the changed sessions for publishing.
//
//   auto desk = ShareDesk::create(services, ShareDesk::load(dataFolder / "shares.json"));
//   desk->role(guest.account, session);                   // none: no active share
//   auto watch = desk->watch([](ShareChange c) -> Task<void> { ...; co_return; });
//   co_await desk->applyShares(std::move(next));
//
// Saving: writes go to the blocking pool one at a time, each with the book as it is when its
// turn comes (so an older book never lands after a newer one), replaced atomically and
// readable by the owner only (the file holds names and e-mail addresses). A write that fails
// is written again after `kSaveRetry` by the tick until it lands, and the owner's clients are
// told (`Services::tellOwners`) when saving starts failing and when it works again: after a
// restart a removed guest would otherwise be back.
//
// Thread safety: affine to the node's executor (the Tasks run there); shared only so that
// its saves can hold it weakly.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/async/blocking_pool.h"
#include "base/async/clock.h"
#include "base/async/serial_executor.h"
#include "base/async/task.h"
#include "base/async/waiters.h"
#include "base/date.h"
#include "base/uuid.h"
#include "node/kit/shares/share_book.h"
#include "platform/node/log_lines.h"

namespace varnel::kit {

// One change of the book, as the watchers see it: the book before and after (both
// normalised) and the sessions whose guest lists differ between the two.
struct ShareChange {
  ShareBook before;
  ShareBook after;
  std::set<base::Uuid> sessions;
};

class ShareDesk : public std::enable_shared_from_this<ShareDesk> {
 public:
  static constexpr std::string_view kSaveFailed = "공유 목록을 저장하지 못했어요: ";
  static constexpr std::string_view kSaveFailedOwner =
      "공유 목록을 저장하지 못했어요. 저장될 때까지 다시 해 볼게요: ";
  static constexpr std::string_view kSavedAgain = "공유 목록을 다시 저장했어요";
  static constexpr std::chrono::seconds kSaveRetry{5};

  struct Services {
    base::SerialExecutor& executor;
    base::Clock& clock;
    base::BlockingPool& pool;
    platform::LogLines log;
    // "shares.json" in the node's data folder.
    std::filesystem::path file;
    // A Korean text every owner client is shown now (a save that failed, or works again).
    std::function<void(std::string text)> tellOwners;
    // Marks a session's detail for the next publish and schedules it.
    std::function<void(const base::Uuid& session)> markDetails;
  };

  // The book in `file`, read leniently and normalised: the empty book when the file is
  // missing or unreadable (left as it is until the next save). Blocks on file I/O.
  static ShareBook load(const std::filesystem::path& file);
  // On the node's executor.
  static std::shared_ptr<ShareDesk> create(Services services, ShareBook book);

  // ---- the lookups (any time on the executor; exact, on the normalised book) ----------
  const ShareBook& book() const { return book_; }
  const std::vector<ShareEntry>& entries(const base::Uuid& session) const { return book_.entries(session); }
  std::optional<wire::WireShareRole> role(std::string_view account, const base::Uuid& session) const {
    return book_.role(account, session);
  }
  std::vector<base::Uuid> sharedSessions(std::string_view account) const {
    return book_.sharedSessions(account);
  }
  bool hasWriter(const base::Uuid& session) const { return book_.hasWriter(session); }

  // ---- watching changes ----------------------------------------------------------------
  // Each change is handed to every watcher in the order they were added, and applyShares
  // waits for each before it returns; the book is already the new one when they run.
  using Watcher = std::function<base::Task<void>(ShareChange change)>;
  using WatchID = std::int64_t;
  WatchID watch(Watcher watcher);
  void unwatch(WatchID id);

  // ---- the one way to change the book --------------------------------------------------
  // Normalises `next`, takes it, starts its save, waits for the watchers, then marks every
  // session whose list changed for publishing. Returns the change as taken.
  base::Task<ShareChange> applyShares(ShareBook next);

  // The tick's save row: a failed save is written again once kSaveRetry has passed.
  void tickSave();
  // Whether the last write of "shares.json" failed (the next is planned).
  bool saveFailing() const { return failing_.has_value(); }
  // Waits until the book as it is now is on disk, or its write failed (true when written).
  base::Task<bool> saved();
  // No save starts after this (the node is going); one under way still ends.
  void stop() { stopped_ = true; }

 private:
  ShareDesk(Services services, ShareBook book);
  void saveShares();
  static base::Task<void> saveLoop(std::weak_ptr<ShareDesk> weak);

  Services services_;
  ShareBook book_;
  std::map<WatchID, Watcher> watchers_;
  WatchID nextWatch_ = 1;
  // Each taken book has a number; the file holds `written_`'s.
  std::int64_t generation_ = 0;
  std::int64_t written_ = 0;
  std::int64_t attempted_ = 0;  // the book the last finished write tried (success or not)
  bool saving_ = false;         // the save loop runs
  bool stopped_ = false;
  std::optional<std::string> failing_;  // why the last write failed
  std::optional<base::Clock::SteadyTime> retryAt_;
  base::Waiters<int> saves_;  // notified after every finished write
};

}  // namespace varnel::kit
