// ShareDesk: the owner's operations on the book (add, role, remove, leave, end) and the
// owner's view of it. Every change goes through applyShares.
#include <algorithm>

#include "base/text/case_mapping.h"
#include "base/text/whitespace.h"
#include "node/kit/client/client_connection.h"
#include "node/kit/shares/share_audit.h"
#include "node/kit/shares/share_desk.h"
#include "node/wire/message/server_message.h"
#include "node/wire/net/wire_net.h"

namespace varnel::kit {

namespace {

using wire::WireShareResult;

std::string normalizedAddress(std::string_view email) {
  return base::text::lowercased(base::text::trimmingWhitespaceAndNewlines(email));
}

// The reason an add that the service did not take is answered with.
std::string reasonOf(const ShareDesk::SyncResult& result) {
  // Pending and suspended accounts get reasons of their own, and then only on a refusal. A refusal
  // of another kind, or a list that was not delivered, comes out as `unavailable`.
  const auto& failure = result.failure;
  if (result.end == ShareDesk::SyncEnd::Refused && failure) {
    if (failure->kind == AccountFailure::Kind::Pending) return std::string(WireShareResult::Reason::pending);
    if (failure->kind == AccountFailure::Kind::Suspended) return std::string(WireShareResult::Reason::suspended);
  }
  return std::string(WireShareResult::Reason::unavailable);
}

}  // namespace

// A null client is allowed: the operation still runs and its answer goes nowhere.
void ShareDesk::reply(const std::shared_ptr<ClientConnection>& client, WireShareResult result) const {
  if (client) client->send(wire::ServerMessage{wire::ServerMessage::ShareResult{std::move(result)}});
}

void ShareDesk::refuse(const std::shared_ptr<ClientConnection>& client, std::string_view text) const {
  if (client) client->send(wire::ServerMessage{wire::ServerMessage::Error{.message = std::string(text)}});
}

// Runs from cheap checks to costly ones: guest and session, sign-in, listed address, limit,
// address form, and only then the lookup. After each wait for the service it returns to the desk's
// executor and ends silently if the desk was stopped. What was checked before the lookup is
// checked again after it.
base::Task<void> ShareDesk::addShare(base::Uuid session, std::string email, wire::WireShareRole role,
                                     std::shared_ptr<ClientConnection> client) {
  // Keeps the desk alive while this coroutine is suspended; the frame by itself holds just a bare
  // `this`.
  auto self = shared_from_this();
  // Captures by reference, which holds because the lambda and the parameters share the coroutine's
  // frame. `email` must stay unmoved, since each answer repeats it.
  const auto answer = [&](bool ok, std::optional<std::string> reason) {
    reply(client, WireShareResult{.session = session, .email = email, .ok = ok,
                                  .reason = ok ? std::nullopt : std::move(reason)});
  };
  if (client && client->guest()) co_return refuse(client, kGuestRefused);
  if (!services_.here || !services_.here->ownSession(session)) co_return refuse(client, kOwnSessionsOnly);
  const std::string address = normalizedAddress(email);
  bool can = false;
  if (services_.account) {
    auto checking = services_.account->canShare();
    can = co_await checking;
    co_await services_.executor;
    if (stopped_) co_return;
  }
  if (!can) co_return answer(false, std::string(WireShareResult::Reason::unavailable));
  // Returns a copy of the account, not a pointer to the entry: changeRole replaces the book while
  // the caller still needs the value.
  const auto listed = [&](auto matches) -> std::optional<std::string> {
    for (const ShareEntry& entry : book_.entries(session))
      if (matches(entry)) return entry.account;
    return std::nullopt;
  };
  // Comes before the limit check, so an owner with a full list can still change a role by typing a
  // listed address again. No lookup is made for it.
  if (auto account = listed([&](const ShareEntry& e) { return base::text::lowercased(e.email) == address; })) {
    auto changing = changeRole(session, *account, role);
    co_await changing;
    co_return answer(true, std::nullopt);
  }
  if (book_.entries(session).size() >= kMaxGuests) co_return answer(false, std::string(WireShareResult::Reason::limit));
  if (!wire::WireNet::Account::isEmail(address))
    co_return answer(false, std::string(WireShareResult::Reason::noAccount));

  base::Result<ShareLookup, ShareLookupFailure> found =
      ShareLookupFailure{AccountFailure{AccountFailure::Kind::SignIn}};
  if (services_.account) {
    auto looking = services_.account->lookup(address);
    found = co_await looking;
    co_await services_.executor;
    if (stopped_) co_return;
  }
  if (found.isError()) {
    // A refusal carries the service's own reason, which is passed on unchanged. An account failure
    // is logged with its message and the client hears `unavailable`.
    if (const auto* refused = std::get_if<ShareLookupFailure::Refused>(&found.error().cause))
      co_return answer(false, refused->reason);
    services_.log.info(std::string(kLookupFailed) + std::get<AccountFailure>(found.error().cause).message());
    co_return answer(false, std::string(WireShareResult::Reason::unavailable));
  }
  const ShareLookup lookup = found.value();
  // The book may have changed while the service answered.
  if (!services_.here->ownSession(session)) co_return refuse(client, kOwnSessionsOnly);
  if (listed([&](const ShareEntry& e) { return e.account == lookup.account; })) {
    auto changing = changeRole(session, lookup.account, role);
    co_await changing;
    co_return answer(true, std::nullopt);
  }
  // Another add may have taken the last place during the lookup.
  if (book_.entries(session).size() >= kMaxGuests) co_return answer(false, std::string(WireShareResult::Reason::limit));

  // Kept as a whole value because the rollback below compares it with the book to see whether the
  // entry is still the one added here.
  const ShareEntry added{.account = lookup.account, .name = lookup.name, .email = address, .role = role,
                         .state = wire::WireShareState::Active, .addedAt = now()};
  // The change is made on a copy, and book_ is left for applyShares to replace.
  ShareBook next = book_;
  next.sessions[ShareBook::sessionKey(session)].push_back(added);
  auto applying = applyShares(std::move(next));
  co_await applying;
  services_.log.info(ShareAudit::line(ShareAudit::Add{session, added.account, role}));

  // The guest is added only once the service took the list: it is what lets the guest
  // reach the session. Otherwise the entry is taken back (unless it changed meanwhile) and
  // the owner hears why.
  auto syncing = syncShares(session);
  const SyncResult synced = co_await syncing;
  if (synced.end == SyncEnd::Taken) co_return answer(true, std::nullopt);
  // This reference into book_ is used up before the next co_await, after which the book may be
  // another one.
  const auto& entries = book_.entries(session);
  if (std::find(entries.begin(), entries.end(), added) != entries.end()) {
    auto removing = removeEntry(added.account, session);
    if (co_await removing) {
      services_.log.info(ShareAudit::line(ShareAudit::Remove{session, added.account}));
      // The shorter list is sent too, since a send that failed here may still have reached the
      // service.
      syncLater(session);
    }
  }
  co_return answer(false, reasonOf(synced));
}

// Ends without a write, an audit line or a send when the account is no valid key, is not listed in
// the session, or has the role already. The key form lets an account in upper case match its
// entry.
base::Task<void> ShareDesk::changeRole(base::Uuid session, std::string account, wire::WireShareRole role) {
  auto self = shared_from_this();
  const auto key = ShareBook::accountKey(account);
  if (!key) co_return;
  ShareBook next = book_;
  auto found = next.sessions.find(ShareBook::sessionKey(session));
  if (found == next.sessions.end()) co_return;
  auto entry = std::find_if(found->second.begin(), found->second.end(),
                            [&](const ShareEntry& e) { return e.account == *key; });
  if (entry == found->second.end() || entry->role == role) co_return;
  entry->role = role;
  auto applying = applyShares(std::move(next));
  co_await applying;
  services_.log.info(ShareAudit::line(ShareAudit::RoleChange{session, *key, role}));
  syncLater(session);
}

// Returns the key of the account it removed, or nothing when the book did not change. Audit and
// sending are left to the callers, because a removal and a leave are logged differently.
base::Task<std::optional<std::string>> ShareDesk::removeEntry(std::string account, base::Uuid session) {
  auto self = shared_from_this();
  const auto key = ShareBook::accountKey(account);
  if (!key) co_return std::nullopt;
  ShareBook next = book_;
  auto found = next.sessions.find(ShareBook::sessionKey(session));
  if (found == next.sessions.end()) co_return std::nullopt;
  auto& list = found->second;
  const auto kept = std::remove_if(list.begin(), list.end(), [&](const ShareEntry& e) { return e.account == *key; });
  if (kept == list.end()) co_return std::nullopt;
  list.erase(kept, list.end());
  // A session without guests loses its key, so that the book holds no empty lists. `list` refers
  // into the erased element and must not be used after this.
  if (list.empty()) next.sessions.erase(found);
  auto applying = applyShares(std::move(next));
  co_await applying;
  co_return *key;
}

base::Task<void> ShareDesk::removeShare(base::Uuid session, std::string account,
                                        std::shared_ptr<ClientConnection> client) {
  auto self = shared_from_this();
  // A guest's request is dropped without an answer. A null client passes this check.
  if (client && client->guest()) co_return;
  auto removing = removeEntry(std::move(account), session);
  const auto removed = co_await removing;
  if (!removed) co_return;
  services_.log.info(ShareAudit::line(ShareAudit::Remove{session, *removed}));
  syncLater(session);
}

// Serves two directions: a guest's connection leaves a session of this node, while any other
// connection is handed to the leaveReceived hook, if one is set.
base::Task<void> ShareDesk::leaveShare(base::Uuid session, std::shared_ptr<ClientConnection> client) {
  auto self = shared_from_this();
  if (!client) co_return;
  if (!client->guest()) {
    if (services_.leaveReceived) {
      auto leaving = services_.leaveReceived(session, client);
      co_await leaving;
    }
    co_return;
  }
  // The account comes from the connection and not from the request, so guests can remove none but
  // themselves.
  auto removing = removeEntry(client->guest()->account, session);
  const auto removed = co_await removing;
  if (!removed) co_return;
  services_.log.info(ShareAudit::line(ShareAudit::Leave{session, *removed}));
  syncLater(session);
}

base::Task<void> ShareDesk::endShares(base::Uuid session) {
  auto self = shared_from_this();
  ShareBook next = book_;
  auto found = next.sessions.find(ShareBook::sessionKey(session));
  if (found == next.sessions.end()) co_return;
  // Taken out before the erase, because the audit lines below need the accounts once the book no
  // longer has them.
  const std::vector<ShareEntry> ended = std::move(found->second);
  next.sessions.erase(found);
  auto applying = applyShares(std::move(next));
  co_await applying;
  for (const ShareEntry& entry : ended) services_.log.info(ShareAudit::line(ShareAudit::Remove{session, entry.account}));
  syncLater(session);
}

// A session without guests gives nothing rather than an empty list.
std::optional<std::vector<wire::WireShare>> ShareDesk::wireShares(const base::Uuid& session) const {
  const auto& entries = book_.entries(session);
  if (entries.empty()) return std::nullopt;
  const std::set<std::string> viewers = services_.clients ? services_.clients->guestViewers(session) : std::set<std::string>{};
  std::vector<wire::WireShare> shares;
  for (const ShareEntry& entry : entries) {
    wire::WireShare share{.account = entry.account, .name = entry.name, .email = entry.email,
                          .role = entry.role, .state = entry.state, .viewing = std::nullopt};
    // Entries hold lowercase accounts, so just the connection's side is lowercased. An entry
    // nobody matches keeps `viewing` absent; it is not set to false.
    const bool viewing = std::any_of(viewers.begin(), viewers.end(), [&](const std::string& account) {
      return base::text::lowercased(account) == entry.account;
    });
    if (viewing) share.viewing = true;
    shares.push_back(std::move(share));
  }
  return shares;
}

// Takes the first name that is not blank: the owner in the book, trimmed, then the part of the
// remembered address before the @, then the node's name.
std::string ShareDesk::ownerName() const {
  if (book_.owner) {
    const std::string_view trimmed = base::text::trimmingWhitespaceAndNewlines(*book_.owner);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  if (services_.account) {
    if (const auto email = services_.account->rememberedEmail()) {
      const std::string local = email->substr(0, email->find('@'));
      if (!local.empty()) return local;
    }
  }
  return services_.here ? services_.here->nodeName() : std::string();
}

}  // namespace varnel::kit
