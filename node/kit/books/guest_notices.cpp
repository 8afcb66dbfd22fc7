/*
 * Decides which notices of shared sessions a guest is told of, and remembers which notice ids each
 * guest has seen. The shares, mutes and notices come in with each call as GuestFacts, so the only
 * state kept here is the seen ids, filed under the lower-cased account. `saw` and `note` add ids,
 * and `keepLive` has to run now and then or ids of ended notices pile up. `view` and `pushEntries`
 * both take their answer from `hears`, so a guest's state and a push follow the same rule.
 */
#include "node/kit/books/guest_notices.h"

#include <algorithm>

#include "base/text/case_mapping.h"
#include "node/wire/state/session_key.h"

namespace varnel::kit {

namespace {

using NoticeKind = wire::WireNotice::Kind;

// Whether a notice of `kind` the guest saw, or that ended, goes into its seen list: a reader
// never had a permission notice to drop.
bool listsSeen(NoticeKind kind, wire::WireShareRole role) {
  switch (kind) {
    case NoticeKind::Finished:
    case NoticeKind::Exited:
      return true;
    case NoticeKind::Permission:
      return role == wire::WireShareRole::Write;
    case NoticeKind::Shared:
      return false;
  }
  // Reached only by a value outside the enumerators, which then stays unlisted.
  return false;
}

const std::set<std::string>& noIDs() {
  static const std::set<std::string> none;
  return none;
}

}  // namespace

// The tests run from role to mute to open cards, so `answerable` is asked only for a permission
// notice to a writer who has not muted the session.
bool GuestNotices::hears(NoticeKind kind, const base::Uuid& session, std::string_view account,
                         const GuestFacts& facts) {
  const std::string key = base::text::asciiLowercased(account);
  const std::optional<wire::WireShareRole> role = facts.shares.role(key, session);
  if (!role) return false;
  if (kind == NoticeKind::Shared) return false;
  if (kind == NoticeKind::Permission && *role != wire::WireShareRole::Write) return false;
  if (facts.mutes.isMuted(wire::SessionKey::session(session), key)) return false;
  if (kind != NoticeKind::Permission) return true;
  // An unset `answerable` counts as no; calling an empty std::function would throw.
  return facts.answerable && facts.answerable(session);
}

// True only the first time this guest sees the live notice. Mutes are not asked, so a look at a
// muted session counts as well.
bool GuestNotices::saw(const base::Uuid& session, std::string_view account, const GuestFacts& facts) {
  const std::string key = base::text::asciiLowercased(account);
  const auto live = facts.notices.live().find(session);
  if (live == facts.notices.live().end() || !facts.shares.role(key, session)) return false;
  return note(key, live->second.id);
}

bool GuestNotices::note(std::string_view account, const std::string& id) {
  return seen_[base::text::asciiLowercased(account)].insert(id).second;
}

// Accounts left without ids are erased too; `erase` hands back the next entry, which keeps the
// loop's iterator valid.
void GuestNotices::keepLive(const NoticeBook& notices) {
  std::set<std::string> live;
  for (const auto& [session, notice] : notices.live()) live.insert(notice.id);
  for (auto entry = seen_.begin(); entry != seen_.end();) {
    std::erase_if(entry->second, [&](const std::string& id) { return !live.contains(id); });
    entry = entry->second.empty() ? seen_.erase(entry) : std::next(entry);
  }
}

// The reference may point into `seen_`, so it must not be held across a `keepLive`, which can
// erase the entry.
const std::set<std::string>& GuestNotices::seen(std::string_view account) const {
  const auto found = seen_.find(base::text::asciiLowercased(account));
  return found == seen_.end() ? noIDs() : found->second;
}

std::vector<PushDecision::ShareEntry> GuestNotices::pushEntries(const PushEvent& event,
                                                                 const GuestFacts& facts) const {
  std::vector<PushDecision::ShareEntry> entries;
  for (const ShareEntry& entry : facts.shares.entries(event.session)) {
    PushDecision::ShareEntry asked{.account = base::text::asciiLowercased(entry.account),
                                   .role = entry.role};
    // The role the book answers replaces the entry's own. Without one, the entry still goes out,
    // with `hears` and `seen` left at their defaults.
    if (const auto role = facts.shares.role(asked.account, event.session)) {
      asked.role = *role;
      asked.hears = hears(event.kind, event.session, asked.account, facts);
      asked.seen = seen(asked.account);
    }
    entries.push_back(std::move(asked));
  }
  return entries;
}

// A live notice lands in `notices`, in `seen` or in neither: a reader gets no trace of a
// permission notice. With "b" live and already seen and "a" ended, both of kind Finished, `seen`
// becomes "a", "b" and `notices` is not set.
GuestNotices::View GuestNotices::view(std::string_view account, const GuestFacts& facts) const {
  const std::string key = base::text::asciiLowercased(account);
  const std::set<std::string>& saw = seen(key);
  const std::vector<base::Uuid> shared = facts.shares.sharedSessions(key);
  View view;
  std::vector<std::string> texts;
  for (const base::Uuid& session : shared) texts.push_back(wire::SessionKey::session(session));
  view.muted = facts.mutes.guestMuted(key, texts);

  std::vector<wire::WireNotice> notices;
  std::vector<std::string> seenIDs;
  for (const base::Uuid& session : shared) {
    const auto live = facts.notices.live().find(session);
    if (live == facts.notices.live().end()) continue;
    const std::optional<wire::WireShareRole> role = facts.shares.role(key, session);
    if (!role) continue;
    const wire::WireNotice& notice = live->second;
    if (saw.contains(notice.id)) {
      if (listsSeen(notice.kind, *role)) seenIDs.push_back(notice.id);
    } else if (hears(notice.kind, session, key, facts)) {
      notices.push_back(notice);
    }
  }
  // Ended notices are listed whether or not this guest ever saw them.
  for (const auto& [id, ended] : facts.notices.ended()) {
    const std::optional<wire::WireShareRole> role = facts.shares.role(key, ended.notice.session);
    if (role && listsSeen(ended.notice.kind, *role)) seenIDs.push_back(id);
  }
  // Oldest first; the id settles equal times, so the order does not depend on that of the shared
  // sessions.
  std::sort(notices.begin(), notices.end(), [](const wire::WireNotice& a, const wire::WireNotice& b) {
    if (a.at != b.at) return a.at < b.at;
    return a.id < b.id;
  });
  std::sort(seenIDs.begin(), seenIDs.end());
  if (!notices.empty()) view.notices = std::move(notices);
  if (!seenIDs.empty()) view.seen = std::move(seenIDs);
  return view;
}

}  // namespace varnel::kit
