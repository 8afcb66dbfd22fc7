/*
 * Keeps the shares others gave this account, hands their passes to the share window and adds rows
 * and notices to the node's state. tick(), a refused pass or a finished leave calls
 * requestRefresh(), which keeps one pump() running; each round goes through fetch() to refresh(),
 * ending in clear(), handOver() or refreshOnline(). Everything learned sits in `store_`. Other
 * work can run at each co_await, so `stopped_` is looked at again before an answer is written
 * there.
 */
#include "node/kit/received/received_desk.h"

#include <algorithm>

#include "base/async/spawn.h"
#include "base/text/case_mapping.h"
#include "node/kit/client/client_connection.h"
#include "node/kit/net/net_supervisor.h"
#include "node/wire/message/server_message.h"

namespace varnel::kit {

namespace {

// Used for node ids as well as emails, on both sides of each comparison. Only ASCII letters are
// folded.
std::string lowerEmail(std::string_view text) { return base::text::asciiLowercased(text); }

// A failure that will not pass by itself: asking again at once gives the same answer.
bool lasts(const AccountFailure& failure) {
  using Kind = AccountFailure::Kind;
  switch (failure.kind) {
    case Kind::SignIn:
    case Kind::Pending:
    case Kind::Suspended:
    case Kind::BadRequest:
    case Kind::Unsupported:
      return true;
    case Kind::Network:
    case Kind::Unavailable:
    case Kind::Unexpected:
      return false;
  }
  // Reached only by a value outside the enumeration; it counts as passing, so handOver() would ask
  // again at the next due refresh.
  return false;
}

}  // namespace

bool SharedNodes::has(std::string_view node) const {
  const std::lock_guard held(lock_);
  // The lookup folds case but set() stores names as given, so its callers must pass lower-case
  // ids, as noteNodes() does.
  return nodes_.contains(lowerEmail(node));
}

void SharedNodes::set(std::set<std::string> nodes) {
  const std::lock_guard held(lock_);
  nodes_ = std::move(nodes);
}

// Must follow each change of the rows, or SharedNodes::has() answers from the old list. Several
// rows of one node become one entry.
void ReceivedDesk::noteNodes() {
  std::set<std::string> nodes;
  for (const auto& row : store_.rows) nodes.insert(lowerEmail(row.node));
  nodes_->set(std::move(nodes));
}

std::shared_ptr<ReceivedDesk> ReceivedDesk::create(Services services) {
  return std::shared_ptr<ReceivedDesk>(new ReceivedDesk(std::move(services)));
}

// A pass the service issued for less than the renewal interval would otherwise leave its
// owner's sessions offline until the renewal.
bool ReceivedDesk::passesExpired() const {
  // No known expiry counts as not expired; age alone then decides the renewal in refresh().
  if (!store_.passesExpire) return false;
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(services_.clock.wallNow().time_since_epoch()).count();
  // Whole seconds, with the expiry second itself counted as expired: for an expiry of 1000, 999.9
  // is still valid and 1000.0 is not.
  return seconds >= *store_.passesExpire;
}

base::Date ReceivedDesk::date() const {
  return services_.clock.wallDate();
}

ReceivedDesk::Net ReceivedDesk::through(const std::shared_ptr<NetSupervisor>& net) {
  using Left = Outcome<std::monostate>;
  // Held weakly so the desk does not keep the supervisor alive. Each call locks it anew and keeps
  // it for the length of that call.
  const std::weak_ptr<NetSupervisor> weak = net;
  // A supervisor that is gone looks like a missing sign-in: the account is empty and the calls
  // answer with this error or nothing. refresh() then ends in clear().
  const AccountFailure gone{AccountFailure::Kind::SignIn, std::nullopt};
  return Net{
      .account = [weak]() -> Account {
        auto supervisor = weak.lock();
        if (!supervisor) return {};
        const auto account = supervisor->current().account;
        if (!account) return {};
        // `remembered` may be absent, which counts as not remembered.
        return {.email = account->email, .remembered = account->remembered == true};
      },
      .signInEmail = [weak]() -> base::Task<std::optional<std::string>> {
        auto supervisor = weak.lock();
        if (!supervisor) co_return std::nullopt;
        // Moves the task to the supervisor's executor before signIn() is read.
        co_await supervisor->executor();
        const auto signIn = supervisor->signIn();
        co_return signIn ? std::optional<std::string>(signIn->email) : std::nullopt;
      },
      .windowGeneration = [weak]() -> std::optional<std::int64_t> {
        auto supervisor = weak.lock();
        return supervisor ? supervisor->windowGeneration() : std::nullopt;
      },
      .receivedShares = [weak, gone]() -> base::Task<Outcome<std::vector<ReceivedRow>>> {
        auto supervisor = weak.lock();
        if (!supervisor) co_return gone;
        auto asking = supervisor->receivedShares();
        co_return co_await asking;
      },
      .sharePasses = [weak, gone](std::string key) -> base::Task<Outcome<std::vector<SharePass>>> {
        auto supervisor = weak.lock();
        if (!supervisor) co_return gone;
        auto asking = supervisor->sharePasses(std::move(key));
        co_return co_await asking;
      },
      .leaveReceived = [weak, gone](std::string id) -> base::Task<Left> {
        auto supervisor = weak.lock();
        if (!supervisor) co_return gone;
        auto asking = supervisor->leaveReceived(std::move(id));
        co_return co_await asking;
      },
      .shareWindowKey = [weak]() -> base::Task<std::optional<std::string>> {
        auto supervisor = weak.lock();
        if (!supervisor) co_return std::nullopt;
        auto asking = supervisor->shareWindowKey();
        co_return co_await asking;
      },
      .setSharePasses = [weak](std::vector<std::string> passes)
          -> base::Task<std::optional<std::vector<SharedNodeStatus>>> {
        auto supervisor = weak.lock();
        if (!supervisor) co_return std::nullopt;
        auto asking = supervisor->setSharePasses(std::move(passes));
        co_return co_await asking;
      },
      .shareWindow = [weak]() -> base::Task<std::optional<ShareWindow>> {
        auto supervisor = weak.lock();
        if (!supervisor) co_return std::nullopt;
        auto asking = supervisor->shareWindow();
        co_return co_await asking;
      }};
}

bool ReceivedDesk::wantsTicks() const {
  if (stopped_) return false;
  const Account account = services_.net.account();
  // Ticks are needed after a sign-out too: one has to start the clearing of what the store holds,
  // and old seen marks expire only in tick().
  return (account.email && account.remembered) || store_.holdsAnything() || !store_.seen.empty() || pumping_;
}

void ReceivedDesk::tick() {
  if (stopped_) return;
  // Before the `pumping_` check, so seen marks expire even while a refresh is waiting for the
  // service.
  if (store_.expireSeen(date(), services_.keepSeen)) services_.publish();
  if (pumping_) return;
  const Account account = services_.net.account();
  if (!account.email || !account.remembered) {
    // This refresh finds no remembered account and ends in clear().
    if (store_.holdsAnything()) requestRefresh(false);
    return;
  }
  const auto now = services_.clock.steadyNow();
  const auto interval = services_.watched() ? timing_.poll : timing_.idle;
  // A desk that has never refreshed is due at once.
  const bool due = !store_.refreshedAt || now - *store_.refreshedAt >= interval;
  // An unset stored account differs from every email, so a first sign-in counts as a change and
  // does not wait for the interval.
  const bool accountChanged = store_.account != lowerEmail(*account.email);
  // A window the passes were not handed to yet: a helper that restarted (its share client
  // holds none), or one that came up after a refresh found no window (the node's start).
  const std::optional<std::int64_t> generation = services_.net.windowGeneration();
  // Without a window there is no generation and nothing is new. With no passes handed and no
  // active nodes, a new window needs nothing either.
  const bool newWindow = generation && store_.passGeneration != generation &&
                         (!store_.passNodes.empty() || !store_.activeNodes().empty());
  if (!due && !accountChanged && !newWindow) return;
  requestRefresh(false);
}

void ReceivedDesk::requestRefresh(bool passes) {
  if (stopped_) return;
  // Only ever raised here: a later request without passes must not cancel one that wants them.
  // fetch() takes it down.
  if (passes) passesWanted_ = true;
  // Set before the `pumping_` check, so a request during a fetch gives one more round; several
  // such requests share that round.
  queued_ = true;
  if (pumping_) return;
  // Set before the spawn, so a second request that comes before the pump first runs does not start
  // another.
  pumping_ = true;
  base::spawn(services_.executor, pump, weak_from_this());
}

base::Task<void> ReceivedDesk::pump(std::weak_ptr<ReceivedDesk> weak) {
  while (true) {
    auto self = weak.lock();
    if (!self) co_return;
    // No co_await lies between this check and clearing `pumping_`. A request on the executor
    // therefore either is seen here or finds no pump and starts one.
    if (self->stopped_ || !self->queued_) {
      self->pumping_ = false;
      self->queued_ = false;
      self->idle_.notify(0);
      co_return;
    }
    // Cleared before the fetch; clearing it afterwards would lose a request made during the fetch.
    self->queued_ = false;
    auto fetching = self->fetch();
    co_await fetching;
  }
}

// Waits until no pump is running and gives true, or gives false once the deadline has passed.
base::Task<bool> ReceivedDesk::settled(base::Clock::SteadyTime deadline) {
  while (pumping_ && !stopped_) {
    // The count is taken before `pumping_` is read again, so a notification that falls between the
    // check and the wait still ends the wait.
    const auto since = idle_.notifiedCount();
    if (!pumping_) break;
    if (services_.clock.steadyNow() >= deadline) co_return false;
    co_await idle_.wait(0, deadline, base::WaitOptions{.since = since});
  }
  // A stop also ends the loop, perhaps with the pump still on its way out, so the answer is read
  // from the flag.
  co_return !pumping_;
}

base::Task<void> ReceivedDesk::fetch() {
  // The state is published only if the refresh changed what clients can see; an unchanged list
  // stays quiet.
  const Views before = views();
  // Stamped at the start, so a failed listing does not by itself make the next tick due.
  store_.refreshedAt = services_.clock.steadyNow();
  const bool passes = passesWanted_;
  // Taken down before the first co_await, so a pass refused during this refresh is remembered for
  // the next one.
  passesWanted_ = false;
  auto refreshing = refresh(passes);
  co_await refreshing;
  if (stopped_) co_return;
  // Comes before publish(), so whoever reacts to the new state finds SharedNodes already up to
  // date.
  noteNodes();
  if (views() != before) services_.publish();
}

base::Task<void> ReceivedDesk::refresh(bool passes) {
  // Taken once, before the calls: the age of the passes counts from here, so slow answers make the
  // renewal earlier, not later.
  const auto now = services_.clock.steadyNow();
  const Account account = services_.net.account();
  if (!account.email || !account.remembered) {
    auto clearing = clear();
    co_return co_await clearing;
  }
  const std::string email = lowerEmail(*account.email);
  auto asking = services_.net.signInEmail();
  const std::optional<std::string> signIn = co_await asking;
  if (stopped_) co_return;
  if (!signIn) {
    auto clearing = clear();
    co_return co_await clearing;
  }
  // The account and the sign-in name different people. Nothing is touched; a later refresh decides
  // once they agree.
  if (lowerEmail(*signIn) != email) co_return;
  if (!store_.account) {
    store_.account = email;
  } else if (*store_.account != email) {
    // The old account's rows and passes must be gone before the new account's list is stored.
    auto clearing = clear();
    co_await clearing;
    if (stopped_) co_return;
    store_.account = email;
  }

  auto listing = services_.net.receivedShares();
  Outcome<std::vector<ReceivedRow>> listed = co_await listing;
  if (stopped_) co_return;
  bool keepRows = listed.isError();
  if (listed.isError() && listed.error().kind == AccountFailure::Kind::SignIn) {
    // Only a sign-in that is gone withdraws the passes: one refused call while the sign-in
    // stays (a token renewed meanwhile, a service that answered 401 once) keeps them.
    auto checking = services_.net.signInEmail();
    const std::optional<std::string> still = co_await checking;
    if (stopped_) co_return;
    if (!still) {
      auto clearing = clear();
      co_return co_await clearing;
    }
  }
  if (keepRows) {
    const std::string message = listed.error().message();
    // The same message is logged once, not at each poll. A successful listing resets it, so the
    // next failure is logged again.
    if (store_.failure != message) {
      store_.failure = message;
      services_.log.info(std::string(kListFailed) + message);
    }
  } else {
    store_.failure.reset();
    // The sign-in can change while the list is fetched. Without this second look, one account's
    // rows could be stored under another.
    auto checking = services_.net.signInEmail();
    const std::optional<std::string> still = co_await checking;
    if (stopped_) co_return;
    if (store_.account != email || !still || lowerEmail(*still) != email) co_return;
    std::vector<wire::WireReceivedShare> rows;
    for (const ReceivedRow& row : listed.value()) rows.push_back(row.received());
    const auto opened = store_.receive(std::move(rows), date(), services_.muted);
    for (const auto& notice : opened) services_.log.info(std::string(kAnnounced) + notice.id + ")");
  }

  // Also reached after a failed listing: the rows kept from before still need their passes
  // renewed.
  const std::set<std::string> active = store_.activeNodes();
  const std::optional<std::int64_t> generation = services_.net.windowGeneration();
  // A node set that became empty differs from the handed one too, and leads to an empty hand-over
  // that withdraws the passes.
  bool hand = passes || active != store_.passNodes;
  // For an unchanged set, passes are renewed when they went to another window, when a failed
  // hand-over reset `passesAt`, or when they are too old or expired.
  if (!hand && !active.empty())
    hand = !store_.passGeneration || store_.passGeneration != generation || !store_.passesAt ||
           now - *store_.passesAt >= timing_.passRenew || passesExpired();
  if (hand) {
    auto handing = handOver(active, generation, now);
    co_return co_await handing;
  }
  auto looking = refreshOnline();
  co_await looking;
}

base::Task<void> ReceivedDesk::clear() {
  // Read before the store is replaced on the next line.
  const bool handed = !store_.passNodes.empty();
  store_ = store_.cleared(date());
  // Without a window there is nobody to withdraw the passes from.
  if (handed && services_.net.windowGeneration()) {
    auto withdrawing = services_.net.setSharePasses({});
    co_await withdrawing;
  }
}

base::Task<void> ReceivedDesk::handOver(std::set<std::string> nodes, std::optional<std::int64_t> generation,
                                        base::Clock::SteadyTime now) {
  if (!generation) {
    // The handed set and its generation stay as they are, so tick() can tell when a window with
    // another generation comes up.
    store_.online.clear();
    co_return;
  }
  auto asking = services_.net.shareWindowKey();
  const std::optional<std::string> key = co_await asking;
  if (stopped_) co_return;
  if (!key) {
    // No share client: it holds no passes either.
    store_.passNodes.clear();
    // Noted so that tick() does not take the same window for a new one each time. Since the handed
    // set is now empty, the next due refresh tries again if there are active nodes.
    store_.passGeneration = generation;
    store_.online.clear();
    co_return;
  }
  std::vector<std::string> certs;
  // With no nodes the service is not asked, and the empty list below withdraws what the share
  // client holds.
  if (!nodes.empty()) {
    auto fetching = services_.net.sharePasses(*key);
    Outcome<std::vector<SharePass>> passes = co_await fetching;
    if (stopped_) co_return;
    if (passes.isError()) {
      services_.log.info(std::string(kPassesFailed) + passes.error().message());
      // The share client keeps what it holds until those passes expire. A failure that
      // lasts counts as handed over (asked again at renewal, a new window, other owners or
      // a refused pass); one that may pass is asked again at the next due refresh.
      store_.passGeneration = generation;
      if (lasts(passes.error())) {
        store_.passNodes = nodes;
        store_.passesAt = now;
        // Not asked again at each refresh for passes that expired meanwhile.
        store_.passesExpire.reset();
      } else {
        store_.passesAt.reset();
      }
      auto looking = refreshOnline();
      co_return co_await looking;
    }
    for (SharePass& pass : passes.value()) certs.push_back(std::move(pass.cert));
  }
  const std::size_t count = certs.size();
  auto handing = services_.net.setSharePasses(std::move(certs));
  const std::optional<std::vector<SharedNodeStatus>> answer = co_await handing;
  if (stopped_) co_return;
  // Noted even when nothing was taken, or tick() would ask for another hand-over at each tick
  // instead of at the next due refresh.
  store_.passGeneration = generation;
  if (!answer) {
    services_.log.info(std::string(kPassesNotHanded));
    // The helper took nothing and keeps its passes; the next due refresh hands over again.
    store_.passesAt.reset();
    auto looking = refreshOnline();
    co_return co_await looking;
  }
  // Holds the nodes asked for, not those that got a pass. A node without one thus does not make
  // the sets differ and force a hand-over at each refresh.
  store_.passNodes = std::move(nodes);
  store_.passesAt = now;
  store_.online = ReceivedShares::onlineNodes(*answer);
  // The pass that ends first sets the time for all: passesExpired() then has the whole set handed
  // over again.
  store_.passesExpire = ReceivedShares::earliestExpiry(*answer);
  services_.log.info(std::string(kPassesHanded) + std::to_string(count) + std::string(kPassesHandedEnd));
}

base::Task<void> ReceivedDesk::refreshOnline() {
  if (store_.passNodes.empty()) {
    store_.online.clear();
    co_return;
  }
  auto asking = services_.net.shareWindow();
  const std::optional<ShareWindow> window = co_await asking;
  if (stopped_) co_return;
  // No answer gives an empty map, so old online marks do not linger.
  store_.online = window ? ReceivedShares::onlineNodes(window->shares) : std::map<std::string, bool>{};
}

void ReceivedDesk::sharedNodeRefused(const std::string& node) {
  if (stopped_) return;
  const std::string lower = lowerEmail(node);
  // A node without a row here has no share to renew, so its refusal is ignored.
  if (std::none_of(store_.rows.begin(), store_.rows.end(),
                   [&](const wire::WireReceivedShare& row) { return lowerEmail(row.node) == lower; }))
    return;
  const auto now = services_.clock.steadyNow();
  // One refusal per poll interval, across all nodes, starts a refresh. Those dropped do not move
  // `refusedAt_`, so a steady stream cannot put the next one off.
  if (refusedAt_ && now - *refusedAt_ < timing_.poll) return;
  refusedAt_ = now;
  services_.log.info(std::string(kRefused));
  // Passes are demanded outright, because by node set and age the present ones may still look
  // good.
  requestRefresh(true);
}

void ReceivedDesk::sharedNodeRefusedFromAnyThread(std::string node) {
  // The hop is needed because sharedNodeRefused() reads `store_`, which has no lock.
  base::spawn(services_.executor, "shared node refused",
              [weak = weak_from_this(), node = std::move(node)]() -> base::Task<void> {
                if (auto desk = weak.lock()) desk->sharedNodeRefused(node);
                co_return;
              });
}

void ReceivedDesk::addTo(wire::WireState& state) const {
  state.received = store_.wire();
  if (auto notices = store_.wireNotices()) {
    std::vector<wire::WireNotice> all = state.notices.value_or(std::vector<wire::WireNotice>{});
    all.insert(all.end(), notices->begin(), notices->end());
    // Oldest first, with the id deciding equal times, so the order stays the same from one state
    // to the next: "a" and "b" with the same `at` come out as a, b.
    std::stable_sort(all.begin(), all.end(), [](const wire::WireNotice& a, const wire::WireNotice& b) {
      if (a.at != b.at) return a.at < b.at;
      return a.id < b.id;
    });
    state.notices = std::move(all);
  }
  if (auto seen = store_.wireSeen()) {
    std::vector<std::string> all = state.seenNotices.value_or(std::vector<std::string>{});
    // Added after the marks already in the state; the order is left as it is.
    all.insert(all.end(), seen->begin(), seen->end());
    state.seenNotices = std::move(all);
  }
}

// Gives true only when a mark was made and published. An id without the desk's prefix, and a
// guest's or peer's request, leave the store alone.
bool ReceivedDesk::noticeSeen(const std::string& id, const ClientConnection& client) {
  if (!id.starts_with(ReceivedShares::kNoticePrefix)) return false;
  if (client.guest() || client.peer()) return false;
  if (!store_.markSeen(id, date())) return false;
  services_.publish();
  return true;
}

void ReceivedDesk::closeMuted() {
  if (store_.closeMuted(services_.muted, date())) services_.publish();
}

void ReceivedDesk::leave(const base::Uuid& session, std::shared_ptr<ClientConnection> client) {
  // Guests and peers cannot give up a share on the owner's behalf.
  if (stopped_ || !client || client->guest() || client->peer()) return;
  auto row = std::find_if(store_.rows.begin(), store_.rows.end(),
                          [&](const wire::WireReceivedShare& each) { return each.session == session; });
  if (row == store_.rows.end()) return;
  base::spawn(services_.executor, "received share leave",
              [weak = weak_from_this(), id = row->id, client = std::move(client)]() -> base::Task<void> {
                auto self = weak.lock();
                if (!self) co_return;
                auto leaving = self->leaveShare(id, client);
                co_await leaving;
              });
}

base::Task<void> ReceivedDesk::leaveShare(std::string id, std::shared_ptr<ClientConnection> client) {
  auto asking = services_.net.leaveReceived(id);
  // The service is asked first; on failure the row stays and the client that asked gets the
  // message.
  Outcome<std::monostate> left = co_await asking;
  if (stopped_) co_return;
  // At most the first eight characters of the id go into the log.
  const std::string shown = id.substr(0, std::min<std::size_t>(8, id.size()));
  if (left.isError()) {
    const std::string message = left.error().message();
    services_.log.info(std::string(kLeaveFailed) + shown + "): " + message);
    client->send(wire::ServerMessage::Error{std::string(kLeaveFailedToClient) + message});
    co_return;
  }
  services_.log.info(std::string(kLeft) + shown + ")");
  store_.remove(id, date());
  noteNodes();
  services_.publish();
  // If that was the node's last active row, the active set is now smaller than the handed one, so
  // this refresh hands over passes without it.
  requestRefresh(false);
}

}  // namespace varnel::kit
