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
// told (`Clients::tellOwners`) when saving starts failing and when it works again: after a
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
#include "base/result.h"
#include "base/uuid.h"
#include "node/kit/account/account_failure.h"
#include "node/kit/account/share_calls.h"
#include "node/kit/shares/share_book.h"
#include "node/wire/vocabulary/wire_share.h"
#include "platform/instance/log_lines.h"

namespace varnel::platform {
class IdentityStore;
}  // namespace varnel::platform

namespace varnel::kit {

class ClientConnection;
class ClientHub;
class NetSupervisor;
class SessionHub;

// The two periods of the sync with the hosted service, in seconds.
struct ShareTiming {
  double retry = 60;       // a send that failed for a passing reason goes again after this
  double reconcile = 1800;  // the whole list is compared with the service's this often
  bool operator==(const ShareTiming&) const = default;
};

// What the service shows for a shared session.
struct ShareLabel {
  std::string title;    // the session's title, at most 200 scalars
  std::string machine;  // this PC's name
  bool operator==(const ShareLabel&) const = default;
};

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

  // The clients as the desk reaches them.
  class Clients {
   public:
    virtual ~Clients() = default;
    // A Korean text every owner client is shown now (a save that failed, or works again).
    virtual void tellOwners(std::string text) = 0;
    // The accounts of the guest connections whose focus is the session.
    virtual std::set<std::string> guestViewers(const base::Uuid& session) const = 0;
  };
  class Marks {
   public:
    virtual ~Marks() = default;
    // Marks a session for the next publish (its record in the state and its detail).
    virtual void sharesChanged(const base::Uuid& session) = 0;
  };
  // The owner's side: the hosted service's share calls through the device network's
  // remembered sign-in.
  class Account {
   public:
    virtual ~Account() = default;
    // Whether the node can share now (a remembered sign-in and a relay certificate).
    virtual base::Task<bool> canShare() = 0;
    virtual base::Task<base::Result<ShareLookup, ShareLookupFailure>> lookup(std::string email) = 0;
    virtual base::Task<base::Result<ShareSyncReply, AccountFailure>> put(ShareSync sync) = 0;
    virtual base::Task<base::Result<OwnerShares, AccountFailure>> ownerShares(std::string node) = 0;
    // The e-mail address of the account the network record shows as remembered; none
    // without one.
    virtual std::optional<std::string> rememberedEmail() const = 0;
  };
  // This node: its name and id, and its own sessions.
  class Here {
   public:
    virtual ~Here() = default;
    // This PC's name, and the node's id in lower-case text.
    virtual std::string nodeName() const = 0;
    virtual std::string nodeID() const = 0;
    // Whether the session is one of the node's own (its workspace list).
    virtual bool ownSession(const base::Uuid& session) const = 0;
    // The session's display title; none once the workspace list no longer has it.
    virtual std::optional<std::string> sessionTitle(const base::Uuid& session) const = 0;
  };

  struct Services {
    base::SerialExecutor& executor;
    base::Clock& clock;
    base::BlockingPool& pool;
    platform::LogLines log;
    // "shares.json" in the node's data folder.
    std::filesystem::path file;
    // None: nobody is told, no guest views a session.
    std::shared_ptr<Clients> clients = nullptr;
    // None: nothing is marked.
    std::shared_ptr<Marks> marks = nullptr;
    // None: every owner's call answers as "not signed in".
    std::shared_ptr<Account> account = nullptr;
    // None: no session is the node's own; the name and id are empty.
    std::shared_ptr<Here> here = nullptr;
    // "share.leave" of a client that is no guest: a session another account shared with
    // this one (the received shares); none: not served.
    std::function<base::Task<void>(base::Uuid session, std::shared_ptr<ClientConnection> client)> leaveReceived;
    ShareTiming timing{};
  };

  // ---- texts ----
  static constexpr std::string_view kGuestRefused = "공유받은 세션에서는 할 수 없어요";
  static constexpr std::string_view kOwnSessionsOnly = "Varnel Code 세션만 공유할 수 있어요";
  static constexpr std::string_view kLookupFailed = "공유할 계정을 찾지 못했어요: ";
  static constexpr std::size_t kMaxGuests = 10;
  static constexpr std::size_t kTitleScalars = 200;

  // How a send of a session's list ended.
  enum class SyncEnd {
    Taken,        // the service took the list and its answer was learned
    NotSignedIn,  // nothing was sent
    Refused,      // the service refused it for good; repaired at the next reconciliation
    Passing,      // not delivered; sent again after `timing.retry`
  };
  struct SyncResult {
    SyncEnd end = SyncEnd::NotSignedIn;
    std::optional<AccountFailure> failure;  // why, when it was not taken
  };

  // The book in `file`, read leniently and normalised: the empty book when the file is
  // missing or unreadable (left as it is until the next save). Blocks on file I/O.
  static ShareBook load(const std::filesystem::path& file);
  // Made before the node starts; used on its executor from then on.
  static std::shared_ptr<ShareDesk> create(Services services, ShareBook book);
  // The node's areas the desk is made over (share_links.cpp), each held weakly: the device
  // network (the owner's calls go through its remembered sign-in), the sessions hub, the
  // clients and the identity; the node's marks and the received shares' leave.
  struct Areas {
    base::SerialExecutor& executor;
    base::Clock& clock;
    base::BlockingPool& pool;
    platform::LogLines log;
    std::filesystem::path dataFolder;
    std::weak_ptr<NetSupervisor> net;
    std::weak_ptr<SessionHub> sessions;
    std::weak_ptr<ClientHub> clients;
    std::weak_ptr<platform::IdentityStore> identity;
    std::shared_ptr<Marks> marks;
    std::function<base::Task<void>(base::Uuid session, std::shared_ptr<ClientConnection> client)> leaveReceived;
    ShareTiming timing{};
  };
  // The desk over those areas, its book read from "shares.json" in the data folder.
  static std::shared_ptr<ShareDesk> create(Areas areas);


  // ---- the lookups (any time on the executor; exact, on the normalised book) ----------
  const ShareBook& book() const { return book_; }
  // The book as one shared, unchanging value, made again only after the book changed: what
  // the guests' lookups hold, so a publish to many guests copies the book once, not per guest.
  std::shared_ptr<const ShareBook> snapshot() const;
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
  // Normalises `next`, takes it, starts its save, waits for the watchers, then for the save,
  // then marks every session whose list changed for publishing. Returns the change as taken.
  base::Task<ShareChange> applyShares(ShareBook next);

  // ---- the owner's operations (each answers its client, or nothing) ----
  // "share.add": the account looked up by the address, appended (at most kMaxGuests), the
  // list sent, and ok only once the service took it; otherwise the new entry is taken back
  // and the reason answered.
  base::Task<void> addShare(base::Uuid session, std::string email, wire::WireShareRole role,
                            std::shared_ptr<ClientConnection> client);
  // "share.role": the first entry of the account gets the role (an account that is no UUID
  // or not listed: nothing).
  base::Task<void> changeRole(base::Uuid session, std::string account, wire::WireShareRole role);
  // "share.remove" of the owner (a guest's is ignored).
  base::Task<void> removeShare(base::Uuid session, std::string account, std::shared_ptr<ClientConnection> client);
  // "share.leave": a guest leaves a session shared with it; another client's goes to the
  // received shares.
  base::Task<void> leaveShare(base::Uuid session, std::shared_ptr<ClientConnection> client);
  // The session closed or went: every share of it ends, and the service hears it.
  base::Task<void> endShares(base::Uuid session);
  // Every entry of the account leaves the session's list: the account removed (lower
  // case), or none when it was not there.
  base::Task<std::optional<std::string>> removeEntry(std::string account, base::Uuid session);

  // The owner's view of a session's shares; none when it has none.
  std::optional<std::vector<wire::WireShare>> wireShares(const base::Uuid& session) const;
  // The owner's name as guests see it: the service's, the remembered account's e-mail
  // before its "@", or this PC's name.
  std::string ownerName() const;

  // ---- the sync with the hosted service ----
  // One send of the session's list at a time, in the order asked; each carries the list as
  // it is when its turn comes.
  base::Task<SyncResult> syncShares(base::Uuid session);
  ShareLabel shareLabel(const base::Uuid& session) const;
  // Compares everything the service holds for the node with the book and repairs both
  // sides. True when settled (next run after `reconcile`), false to try again after `retry`.
  base::Task<bool> reconcileShares();
  // The node started: the first tick reconciles.
  void start();
  // Whether a send of the session is under way or waiting its turn.
  bool syncing(const base::Uuid& session) const { return lanes_.contains(session); }
  // When the next reconciliation is due; none while one runs and before start().
  std::optional<base::Clock::SteadyTime> nextReconcile() const { return reconcileAt_; }
  // The sessions waiting for the shared retry time.
  const std::set<base::Uuid>& syncPending() const { return pending_; }

  // The tick's rows: a failed save written again once kSaveRetry has passed; then the
  // sync's retry, changed labels and the reconciliation when due.
  void tickShares();
  void tickSave();
  // Whether the last write of "shares.json" failed (the next is planned).
  bool saveFailing() const { return failing_.has_value(); }
  // Waits until the book as it is now is on disk, or its write failed (true when written).
  base::Task<bool> saved();
  // No save or send starts after this (the node is going); one under way still ends, and
  // what the service answers it is no longer learned.
  void stop() { stopped_ = true; }

 private:
  ShareDesk(Services services, ShareBook book);
  void saveShares();
  static base::Task<void> saveLoop(std::weak_ptr<ShareDesk> weak);
  base::Task<SyncResult> putShares(base::Uuid session);
  base::Date now() const;
  base::Task<void> learn(ShareSyncReply reply, std::set<std::string> sent, base::Uuid session);
  // syncShares in a root of its own; its end is not awaited.
  void syncLater(const base::Uuid& session);
  void reply(const std::shared_ptr<ClientConnection>& client, wire::WireShareResult result) const;
  void refuse(const std::shared_ptr<ClientConnection>& client, std::string_view text) const;

  Services services_;
  ShareBook book_;
  std::map<WatchID, Watcher> watchers_;
  WatchID nextWatch_ = 1;
  // Each taken book has a number; the file holds `written_`'s.
  std::int64_t generation_ = 0;
  mutable std::shared_ptr<const ShareBook> snapshot_;  // of book_; reset when it changes
  std::int64_t written_ = 0;
  std::int64_t attempted_ = 0;  // the book the last finished write tried (success or not)
  bool saving_ = false;         // the save loop runs
  bool stopped_ = false;
  std::optional<std::string> failing_;  // why the last write failed
  std::optional<base::Clock::SteadyTime> saveRetryAt_;
  base::Waiters<int> saves_;  // notified after every finished write

  // The sync: per session the tickets of its sends (`done` the last finished one); a session
  // is in `lanes_` while a send of it runs or waits.
  struct Lane {
    std::int64_t issued = 0;
    std::int64_t done = 0;
  };
  std::map<base::Uuid, Lane> lanes_;
  base::Waiters<base::Uuid> turns_;
  std::set<base::Uuid> pending_;
  std::optional<base::Clock::SteadyTime> syncRetryAt_;
  std::map<base::Uuid, ShareLabel> labels_;
  std::optional<base::Clock::SteadyTime> reconcileAt_;
  bool reconciled_ = false;
};

}  // namespace varnel::kit
