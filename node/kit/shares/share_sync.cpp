// ShareDesk: keeping the hosted service's copy of each session's guest list in step with the
// book. The node says who is listed and with which role; the service says the guests' names,
// whether a share is active or paused, the owner's name, and who left on its side.
#include <algorithm>
#include <chrono>

#include "base/async/spawn.h"
#include "base/text/utf8.h"
#include "base/text/whitespace.h"
#include "node/kit/shares/share_audit.h"
#include "node/kit/shares/share_desk.h"

namespace varnel::kit {

namespace {

using SyncFailureKind = AccountFailure::Kind;

// Eight characters are enough to recognise a session in a log line. Nothing looks a session up by
// this short form.
std::string shortID(const base::Uuid& session) { return session.text().substr(0, 8); }

// Counts scalars, not bytes, so the cut never falls inside a multi-byte character: with count 2,
// "éab" gives "éa", which is three bytes.
std::string firstScalars(std::string_view text, std::size_t count) {
  std::size_t end = 0;
  for (std::size_t taken = 0; taken < count && end < text.size(); ++taken)
    end += base::text::decodeScalar(text, end).length;
  return std::string(text.substr(0, end));
}

// The failures that a quick retry would not cure. putShares leaves such a session out of pending_,
// and reconcileShares reports the pass as settled, so both wait for the next regular reconcile.
bool refusedForGood(SyncFailureKind kind) {
  return kind == SyncFailureKind::Pending || kind == SyncFailureKind::Suspended || kind == SyncFailureKind::BadRequest || kind == SyncFailureKind::Unsupported;
}

// Takes seconds, fractions included: 0.5 becomes half a second in the clock's own ticks.
base::Clock::Duration durationOf(double value) {
  return std::chrono::duration_cast<base::Clock::Duration>(std::chrono::duration<double>(value));
}

// The sessions' roles, account -> role, as one side holds them.
using Roles = std::map<base::Uuid, std::map<std::string, wire::WireShareRole>>;

}  // namespace

base::Date ShareDesk::now() const {
  return services_.clock.wallDate();
}

// When the node cannot give a title, the last one sent stands in. Otherwise tickShares would see a
// changed label and replace the service's title with an empty one.
ShareLabel ShareDesk::shareLabel(const base::Uuid& session) const {
  ShareLabel label{.title = {}, .machine = services_.here ? services_.here->nodeName() : std::string()};
  const std::optional<std::string> title = services_.here ? services_.here->sessionTitle(session) : std::nullopt;
  if (title) {
    label.title = firstScalars(*title, kTitleScalars);
  } else if (auto last = labels_.find(session); last != labels_.end()) {
    label.title = last->second.title;
  }
  return label;
}

// The task holds only a weak pointer until it runs, so a queued send does not keep the desk alive.
void ShareDesk::syncLater(const base::Uuid& session) {
  base::spawn(services_.executor, "share sync",
              [weak = weak_from_this(), session]() -> base::Task<void> {
                auto self = weak.lock();
                if (!self || self->stopped_) co_return;
                auto syncing = self->syncShares(session);
                (void)co_await syncing;
              });
}

base::Task<ShareDesk::SyncResult> ShareDesk::syncShares(base::Uuid session) {
  auto self = shared_from_this();
  // Tickets make a queue for each session. Two calls on an idle session draw 1 and 2; the second
  // waits until done is 1, which the first sets after its answer has been handled.
  const std::int64_t ticket = ++lanes_[session].issued;
  // Sends of one session leave in the order asked; of different sessions side by side.
  while (true) {
    // Read before done is checked, so that a notify arriving between the check and the wait still
    // ends the wait.
    const auto since = turns_.notifiedCount();
    if (lanes_[session].done == ticket - 1) break;
    // Running out the hour is not a failure: the loop checks done again and goes on waiting.
    auto waiting = turns_.wait(session, services_.executor.clock().steadyNow() + std::chrono::hours(1),
                               base::WaitOptions{.check = std::nullopt, .since = since});
    const base::WaitEnd end = co_await waiting;
    if (end == base::WaitEnd::Cancelled || end == base::WaitEnd::Closed) co_return SyncResult{};
  }
  auto putting = putShares(session);
  SyncResult result = co_await putting;
  Lane& lane = lanes_[session];
  lane.done = ticket;
  // With no later ticket drawn, the lane goes and numbering starts again at 1. tickShares relies
  // on this, reading a missing lane as a session with no send under way.
  if (lane.done == lane.issued) lanes_.erase(session);
  turns_.notify(session);
  co_return result;
}

// Sends the whole list rather than a change. The book is read here, after the turn has come, so a
// send that waited carries the newest entries.
base::Task<ShareDesk::SyncResult> ShareDesk::putShares(base::Uuid session) {
  auto self = shared_from_this();
  const ShareLabel label = shareLabel(session);
  ShareSync sync{.node = services_.here ? services_.here->nodeID() : std::string(), .session = session,
                 .title = label.title, .machine = label.machine, .shares = {}};
  // Remembers who was in this request, since the book may change before the answer arrives.
  std::set<std::string> sent;
  for (const ShareEntry& entry : book_.entries(session)) {
    sync.shares.push_back({.account = entry.account, .role = entry.role});
    sent.insert(entry.account);
  }
  // Recorded before the outcome is known, even when the send fails, so tickShares does not send
  // the same label again on every tick. Failed sends are repeated through pending_ instead.
  labels_[session] = label;
  pending_.erase(session);
  if (!services_.account) co_return SyncResult{SyncEnd::NotSignedIn, AccountFailure{SyncFailureKind::SignIn}};
  auto sending = services_.account->put(std::move(sync));
  base::Result<ShareSyncReply, AccountFailure> answer = co_await sending;
  // Back to the desk's executor before stopped_, the book or the retry state is touched.
  co_await services_.executor;
  // The node is going: its book is no longer changed.
  if (stopped_) co_return SyncResult{SyncEnd::NotSignedIn, std::nullopt};
  if (answer.isOk()) {
    auto learning = learn(std::move(answer).value(), std::move(sent), session);
    co_await learning;
    co_return SyncResult{SyncEnd::Taken, std::nullopt};
  }
  const AccountFailure failure = answer.error();
  if (failure.kind == SyncFailureKind::SignIn) co_return SyncResult{SyncEnd::NotSignedIn, failure};
  if (refusedForGood(failure.kind)) {
    services_.log.info("서비스가 공유 목록을 받지 않았어요 (세션 " + shortID(session) + "). 다시 맞출 때 보내요: " +
                       failure.message());
    co_return SyncResult{SyncEnd::Refused, failure};
  }
  services_.log.info("공유 목록을 서비스에 보내지 못했어요 (세션 " + shortID(session) + "): " + failure.message());
  pending_.insert(session);
  // Sessions that fail while a retry is already set share its time; a later failure does not push
  // it back.
  if (!syncRetryAt_) syncRetryAt_ = services_.clock.steadyNow() + durationOf(services_.timing.retry);
  co_return SyncResult{SyncEnd::Passing, failure};
}

// Removes only accounts that were sent and are missing from the reply. If a and b were sent, c was
// added meanwhile and the reply names a alone, then b goes and c stays until its own send.
base::Task<void> ShareDesk::learn(ShareSyncReply reply, std::set<std::string> sent, base::Uuid session) {
  auto self = shared_from_this();
  ShareBook next = book_;
  const std::string_view owner = base::text::trimmingWhitespaceAndNewlines(reply.owner);
  // A blank owner name in the reply keeps the one already known.
  if (!owner.empty()) next.owner = std::string(owner);
  std::vector<std::string> gone;
  if (auto found = next.sessions.find(ShareBook::sessionKey(session)); found != next.sessions.end()) {
    std::set<std::string> known;
    for (const auto& item : reply.shares)
      if (auto account = ShareBook::accountKey(item.account)) known.insert(*account);
    auto& list = found->second;
    for (const ShareEntry& entry : list)
      if (sent.contains(entry.account) && !known.contains(entry.account)) gone.push_back(entry.account);
    std::erase_if(list, [&](const ShareEntry& entry) {
      return std::find(gone.begin(), gone.end(), entry.account) != gone.end();
    });
    for (const auto& item : reply.shares) {
      const auto account = ShareBook::accountKey(item.account);
      if (!account) continue;
      auto entry = std::find_if(list.begin(), list.end(), [&](const ShareEntry& e) { return e.account == *account; });
      // An account that only the service lists is not added, and the reply's role is not copied,
      // because the book decides both.
      if (entry == list.end()) continue;
      if (item.name) {
        const std::string_view name = base::text::trimmingWhitespaceAndNewlines(*item.name);
        if (!name.empty()) entry->name = std::string(name);
      }
      entry->state = item.state;
    }
    if (list.empty()) next.sessions.erase(found);
  }
  if (next != book_) {
    auto applying = applyShares(std::move(next));
    co_await applying;
  }
  if (!gone.empty()) {
    services_.log.info("서비스에 없는 계정 " + std::to_string(gone.size()) + "개를 공유에서 뺐어요 (세션 " +
                       shortID(session) + ")");
    for (const std::string& account : gone) services_.log.info(ShareAudit::line(ShareAudit::Remove{session, account}));
  }
}

// The result picks the next wait in tickShares: true means the regular reconcile interval, false
// the shorter-term retry. Having no account service or not being signed in counts as settled.
base::Task<bool> ShareDesk::reconcileShares() {
  auto self = shared_from_this();
  if (!services_.account) co_return true;
  auto asking = services_.account->ownerShares(services_.here ? services_.here->nodeID() : std::string());
  base::Result<OwnerShares, AccountFailure> answer = co_await asking;
  co_await services_.executor;
  if (stopped_) co_return true;
  if (answer.isError()) {
    const AccountFailure failure = answer.error();
    if (failure.kind == SyncFailureKind::SignIn) co_return true;
    services_.log.info("공유 목록을 서비스와 맞추지 못했어요: " + failure.message());
    co_return refusedForGood(failure.kind);
  }
  const OwnerShares held = std::move(answer).value();
  // False until a pass has had an answer. That first pass sends every listed session even if the
  // roles agree, which also fills labels_ for the comparison in tickShares.
  const bool before = reconciled_;
  reconciled_ = true;
  ShareBook next = book_;
  std::set<base::Uuid> toSync;
  std::set<std::pair<base::Uuid, std::string>> left;
  for (const auto& row : held.left) {
    const auto account = ShareBook::accountKey(row.account);
    if (!account) continue;
    // Kept so that a share row for the same account further down is ignored: leaving wins over
    // being listed.
    left.insert({row.session, *account});
    // Sent even if the book no longer had the account, so the service receives the list without
    // it.
    toSync.insert(row.session);
    auto found = next.sessions.find(ShareBook::sessionKey(row.session));
    if (found == next.sessions.end()) continue;
    const std::size_t removed =
        std::erase_if(found->second, [&](const ShareEntry& entry) { return entry.account == *account; });
    if (found->second.empty()) next.sessions.erase(found);
    if (removed > 0) services_.log.info(ShareAudit::line(ShareAudit::Leave{row.session, *account}));
  }
  Roles theirs;
  for (const auto& row : held.shares) {
    const auto account = ShareBook::accountKey(row.account);
    if (!account || left.contains({row.session, *account})) continue;
    // Noted before the book is searched, so a session known only to the service is still found by
    // the later loop over theirs.
    theirs[row.session][*account] = row.role;
    auto found = next.sessions.find(ShareBook::sessionKey(row.session));
    if (found == next.sessions.end()) continue;
    auto entry = std::find_if(found->second.begin(), found->second.end(),
                              [&](const ShareEntry& e) { return e.account == *account; });
    if (entry == found->second.end()) continue;
    if (row.name) {
      const std::string_view name = base::text::trimmingWhitespaceAndNewlines(*row.name);
      if (!name.empty()) entry->name = std::string(name);
    }
    entry->state = row.state;
  }
  for (const auto& [key, list] : next.sessions) {
    const auto session = base::Uuid::parse(key);
    if (!session) continue;
    std::map<std::string, wire::WireShareRole> ours;
    for (const ShareEntry& entry : list) ours.emplace(entry.account, entry.role);
    const auto service = theirs.find(*session);
    if (before && service != theirs.end()) {
      // Only accounts and roles are compared. Names and states come from the service, so a
      // difference there needs no send.
      if (service->second != ours) toSync.insert(*session);
    } else {
      toSync.insert(*session);
    }
  }
  for (const auto& [session, roles] : theirs) {
    // The service still holds shares for a session the book has dropped; syncing it sends the
    // empty list that replaces them.
    if (!next.sessions.contains(ShareBook::sessionKey(session))) toSync.insert(session);
  }
  // Must come before the sends, because putShares reads book_ and would otherwise send accounts
  // that have just left.
  if (next != book_) {
    auto applying = applyShares(std::move(next));
    co_await applying;
  }
  // std::set<Uuid> orders by bytes, which is the order of the identifier texts.
  for (const base::Uuid& session : toSync) {
    // The desk can be stopped during any of the awaited sends.
    if (stopped_) break;
    auto syncing = syncShares(session);
    (void)co_await syncing;
  }
  co_return true;
}

// Due at once, so the first tickShares starts a reconcile.
void ShareDesk::start() { reconcileAt_ = services_.clock.steadyNow(); }

void ShareDesk::tickShares() {
  // Runs ahead of the stopped_ check, so saving still gets its tick on a stopped desk.
  tickSave();
  if (stopped_) return;
  const auto now = services_.clock.steadyNow();
  if (syncRetryAt_ && now >= *syncRetryAt_) {
    // Cleared first so that a send failing again can set a new time. The loop walks a copy because
    // putShares changes pending_.
    syncRetryAt_.reset();
    const std::set<base::Uuid> again = pending_;
    for (const base::Uuid& session : again) syncLater(session);
  }
  for (const auto& [key, list] : book_.sessions) {
    const auto session = base::Uuid::parse(key);
    // A lane means a send is waiting or running; a label that changes meanwhile is caught on a
    // later tick.
    if (!session || lanes_.contains(*session)) continue;
    const auto sent = labels_.find(*session);
    // Nothing has been sent for this session yet, so there is no label to compare with.
    if (sent == labels_.end()) continue;
    if (shareLabel(*session) != sent->second) syncLater(*session);
  }
  if (reconcileAt_ && now >= *reconcileAt_) {
    // Stays empty while the task runs, which keeps a second reconcile from starting beside it. The
    // task sets the next time when it ends, so the interval counts from the finish, not the start.
    reconcileAt_.reset();
    base::spawn(services_.executor, "share reconcile", [weak = weak_from_this()]() -> base::Task<void> {
      auto self = weak.lock();
      if (!self) co_return;
      auto reconciling = self->reconcileShares();
      const bool settled = co_await reconciling;
      self->reconcileAt_ = self->services_.clock.steadyNow() +
                           durationOf(settled ? self->services_.timing.reconcile : self->services_.timing.retry);
    });
  }
}

}  // namespace varnel::kit
