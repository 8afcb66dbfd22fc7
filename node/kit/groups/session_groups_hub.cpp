/*
 * Keeps one cached state of the account's session groups and pushes it to watching clients when it
 * differs from what they were last sent. Subscriptions, polls, account changes and explicit
 * refreshes meet in refresh(), which shares one running fetchOnce(). Its answer goes through
 * remember() or failed() into apply(), which calls deliver() for each watcher; change() feeds a
 * save's answer into the same path. The maps and flags have no lock: tasks hop to the hub's
 * executor before touching them, and the plain methods count on being there already.
 */
#include "node/kit/groups/session_groups_hub.h"

#include <chrono>
#include <utility>

#include "base/async/sleep.h"

namespace varnel::kit {

namespace {

using GroupsState = wire::WireSessionGroupsState;
using Status = wire::WireSessionGroupsState::Status;

base::Clock::Duration groupSeconds(double seconds) {
  return std::chrono::duration_cast<base::Clock::Duration>(std::chrono::duration<double>(seconds));
}

}  // namespace

// The constructor is private, which rules out make_shared. The hub must be owned by a shared_ptr,
// because later() and startPolling() call weak_from_this().
std::shared_ptr<SessionGroupsHub> SessionGroupsHub::create(Services services) {
  return std::shared_ptr<SessionGroupsHub>(new SessionGroupsHub(std::move(services)));
}

void SessionGroupsHub::later(std::string name, std::function<base::Task<void>(SessionGroupsHub&)> work) {
  base::spawn(services_.executor, std::move(name),
              [weak = weak_from_this(), work = std::move(work)]() -> base::Task<void> {
                // The locked pointer stays in this coroutine until the work ends, so `*hub`
                // remains valid across its suspensions. Work whose hub is gone before it starts is
                // dropped.
                auto hub = weak.lock();
                if (!hub) co_return;
                auto running = work(*hub);
                co_await running;
              });
}

// No fetch time counts as stale, and so does an age equal to the limit: with 15 s, an age of 14 s
// is fresh and 15 s is not.
bool SessionGroupsHub::isStale() const {
  return !fetchedAt_ ||
         services_.executor.clock().steadyNow() - *fetchedAt_ >= groupSeconds(services_.timing.stale);
}

base::Task<void> SessionGroupsHub::subscribe(base::Uuid client, Send send) {
  co_await services_.executor;
  if (stopped_) co_return;
  // Its unsubscribe came first: the client is gone already.
  if (departed_.erase(client) > 0) co_return;
  subscribers_[client] = std::move(send);
  // Comes before the refresh so that the client need not wait for the service. It sends nothing
  // while no state exists yet.
  deliver(client);
  startPolling();
  if (isStale()) {
    auto refreshing = refresh();
    co_await refreshing;
  }
}

void SessionGroupsHub::unsubscribe(const base::Uuid& client) {
  // An id that is not registered leaves a mark, which the subscribe still on its way uses up and
  // then returns.
  if (subscribers_.erase(client) == 0) departed_.insert(client);
  // Forgetting what was sent lets a client that subscribes again receive the current state even if
  // it has not changed.
  sent_.erase(client);
  if (subscribers_.empty()) {
    poller_.cancel();
    poller_ = {};
    pollerSet_ = false;
  }
}

void SessionGroupsHub::stop() {
  // Never reset. A fetch already past its own check still finishes, but with the subscribers
  // cleared its state reaches nobody.
  stopped_ = true;
  poller_.cancel();
  poller_ = {};
  pollerSet_ = false;
  subscribers_.clear();
}

base::Task<void> SessionGroupsHub::accountChanged(std::optional<std::string> account) {
  co_await services_.executor;
  // A repeated report does nothing. Unset equals neither case, so the first report is always
  // treated as a change, even when it says signed out.
  const bool same = account ? (known_ == Known::Account && knownAccount_ == *account) : known_ == Known::SignedOut;
  if (same) co_return;
  const bool wasUnset = known_ == Known::Unset;
  known_ = account ? Known::Account : Known::SignedOut;
  knownAccount_ = account.value_or("");
  // The first report at start-up only records the account.
  if (wasUnset && !fetchedAt_) co_return;
  // Makes the cache stale whatever its age, so without watchers the next subscriber triggers the
  // fetch. `last_` may stay, since its readers compare the account first.
  fetchedAt_.reset();
  if (!subscribers_.empty()) {
    auto refreshing = refresh();
    co_await refreshing;
  }
}

base::Task<void> SessionGroupsHub::refresh() {
  co_await services_.executor;
  // The bool is ignored because callers read the outcome from `state_`. The lambda holds a bare
  // `this`; later() and the poll keep the hub locked while they wait here.
  auto joining = fetching_.join([this] { return fetchOnce(); }, false);
  (void)co_await joining;
}

// Asks for the account before and after the fetch and drops the answer if the two differ. A
// dropped answer leaves `state_` and `fetchedAt_` as they were. Returns true for a failure too,
// since that also becomes a state.
base::Task<bool> SessionGroupsHub::fetchOnce() {
  co_await services_.executor;
  if (stopped_) co_return false;
  auto asking = services_.source.account();
  const std::optional<std::string> first = co_await asking;
  if (!first) {
    // Being signed out counts as an answer, so new watchers do not ask again until it goes stale.
    fetchedAt_ = services_.executor.clock().steadyNow();
    apply(GroupsState{.status = Status::SignedOut});
    co_return true;
  }
  auto fetching = services_.source.fetch();
  Outcome<wire::WireSessionGroups> answer = co_await fetching;
  auto again = services_.source.account();
  const std::optional<std::string> second = co_await again;
  // Never shown for another account than the one it was asked for.
  if (!second || *second != *first) co_return false;
  // Set before the result is looked at: a failure also counts as fresh, and new watchers within
  // the stale time get it from the cache.
  fetchedAt_ = services_.executor.clock().steadyNow();
  if (answer.isOk())
    remember(answer.value(), *first);
  else
    apply(failed(answer.error(), *first));
  co_return true;
}

void SessionGroupsHub::remember(const wire::WireSessionGroups& groups, const std::string& account) {
  // Whatever is shown now (a failure keeps the last list beside its message), an older list
  // never follows a newer one of the same account.
  if (last_ && last_->account == account && groups.version < last_->groups.version) {
    // Applied again rather than skipped, so that an Unavailable state gives way to Ready. After
    // version 6, a failure and then version 5, watchers see Ready with 6.
    apply(GroupsState{.status = Status::Ready, .groups = last_->groups});
    return;
  }
  last_ = Last{.account = account, .groups = groups};
  // A save's answer arrives here without fetchOnce(), and it makes the cache fresh as well.
  fetchedAt_ = services_.executor.clock().steadyNow();
  apply(GroupsState{.status = Status::Ready, .groups = groups});
}

wire::WireSessionGroupsState SessionGroupsHub::failed(const AccountFailure& failure, const std::string& account) {
  using Kind = AccountFailure::Kind;
  if (failure.kind == Kind::SignIn) {
    // With `last_` gone there is no version to compare with, so the next list is accepted even if
    // its number is lower.
    last_.reset();
    return GroupsState{.status = Status::SignedOut};
  }
  if (failure.kind == Kind::Suspended) {
    last_.reset();
    return GroupsState{.status = Status::SignedOut, .message = std::string(kSuspended)};
  }
  std::optional<wire::WireSessionGroups> shown;
  if (last_ && last_->account == account) shown = last_->groups;
  const std::string_view text = failure.kind == Kind::Network       ? kNetwork
                                : failure.kind == Kind::Unsupported ? kUnsupported
                                                                    : kFetchFailed;
  return GroupsState{.status = Status::Unavailable, .groups = std::move(shown), .message = std::string(text)};
}

void SessionGroupsHub::apply(wire::WireSessionGroupsState state) {
  state_ = std::move(state);
  std::vector<base::Uuid> ids;
  // The ids are copied first, so a Send that changes `subscribers_` cannot break the iteration;
  // deliver() looks each id up again.
  for (const auto& [id, send] : subscribers_) ids.push_back(id);
  for (const base::Uuid& id : ids) deliver(id);
}

void SessionGroupsHub::deliver(const base::Uuid& client) {
  if (!state_) return;
  auto found = subscribers_.find(client);
  if (found == subscribers_.end()) return;
  if (auto sent = sent_.find(client); sent != sent_.end() && sent->second == *state_) return;
  sent_[client] = *state_;
  found->second(wire::ServerMessage{wire::ServerMessage::SessionGroups{*state_}});
}

void SessionGroupsHub::startPolling() {
  if (pollerSet_ || subscribers_.empty()) return;
  pollerSet_ = true;
  poller_ = base::spawn(services_.executor, "session groups poll",
                        [weak = weak_from_this(), every = groupSeconds(services_.timing.poll)]()
                            -> base::Task<void> {
                          while (true) {
                            // Sleeps first, because subscribe() does its own first fetch. The hub
                            // is locked only after the sleep, so a waiting poll does not keep it
                            // alive. The next sleep starts when the refresh ends: a 60 s interval
                            // with a 0.1 s fetch gives 60.1 s between polls.
                            if (co_await base::sleepFor(every) == base::SleepEnd::Cancelled) co_return;
                            auto hub = weak.lock();
                            if (!hub || hub->stopped_) co_return;
                            auto refreshing = hub->refresh();
                            co_await refreshing;
                          }
                        });
}

base::Task<void> SessionGroupsHub::refreshFor(base::Uuid client, Send send) {
  co_await services_.executor;
  auto refreshing = refresh();
  co_await refreshing;
  // A watcher has already had any change through apply(); sending here too would repeat it.
  if (subscribers_.contains(client)) co_return;
  if (state_) send(wire::ServerMessage{wire::ServerMessage::SessionGroups{*state_}});
}

base::Task<void> SessionGroupsHub::change(std::vector<wire::WireSessionGroups::Group> groups,
                                          std::int64_t baseVersion, Send send) {
  co_await services_.executor;
  auto asking = services_.source.account();
  const std::optional<std::string> account = co_await asking;
  if (!account) {
    send(wire::ServerMessage{wire::ServerMessage::Error{std::string(wire::session_group_texts::kSignInNeeded)}});
    apply(GroupsState{.status = Status::SignedOut});
    co_return;
  }
  auto saving = services_.source.save(std::move(groups), baseVersion);
  Outcome<AccountService::GroupsSave> answer = co_await saving;
  if (answer.isError()) {
    using Kind = AccountFailure::Kind;
    const AccountFailure failure = answer.error();
    const std::string_view text = failure.kind == Kind::SignIn        ? kSaveSignIn
                                  : failure.kind == Kind::Suspended   ? kSuspended
                                  : failure.kind == Kind::Network     ? kNetwork
                                  : failure.kind == Kind::Unsupported ? kUnsupported
                                                                      : kSaveFailed;
    send(wire::ServerMessage{wire::ServerMessage::Error{std::string(text)}});
    // The requester's error and the shared state can differ in wording: a failure of kind
    // Unavailable sends kSaveFailed to the requester, while watchers see kFetchFailed beside the
    // last list.
    apply(failed(failure, *account));
    co_return;
  }
  const AccountService::GroupsSave& save = answer.value();
  if (const auto* saved = std::get_if<AccountService::GroupsSave::Saved>(&save.value)) {
    remember(saved->groups, *account);
  } else if (const auto* conflict = std::get_if<AccountService::GroupsSave::Conflict>(&save.value)) {
    send(wire::ServerMessage{wire::ServerMessage::Error{std::string(wire::session_group_texts::kChangedElsewhere)}});
    // The conflict carries the service's current list, so watchers get it without another fetch.
    remember(conflict->current, *account);
  } else if (const auto* rejected = std::get_if<AccountService::GroupsSave::Rejected>(&save.value)) {
    send(wire::ServerMessage{wire::ServerMessage::Error{rejected->message}});
  }
}

}  // namespace varnel::kit
