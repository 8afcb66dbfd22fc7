/*
 * Admits share guests by the share book and takes back what a change of the book no longer grants
 * them. An "auth" reads the guest's active shares and ends either in a hello and a first state or
 * in being turned away. A change of the book arrives through the watch set in `create`, which runs
 * the held-text pass and then the pass over connected guests. Each pass takes its own snapshot of
 * the book, and accounts are lowercased before they are grouped or looked up there. What changed
 * is then marked on the schedule, so later states and chats go out through the publisher.
 */
#include "node/kit/publish/guest_desk.h"

#include <algorithm>
#include <chrono>
#include <set>

#include "base/text/case_mapping.h"
#include "node/kit/client/client_connection.h"
#include "node/kit/client/client_state.h"
#include "node/kit/client/wire_builders.h"
#include "node/kit/session/session_host.h"
#include "node/kit/session/session_hub.h"
#include "node/kit/shares/share_audit.h"
#include "node/wire/vocabulary/wire_feature.h"

namespace varnel::kit {

using wire::ServerMessage;

namespace {

// The record a guest's connection stands under: made anew for each connection, never
// stored with the paired devices.
Pairing::Device guestDevice(const ShareGuest& guest, const base::Clock& clock) {
  // The random id keeps two connections of one account apart.
  return Pairing::Device{
      .id = base::Uuid::random(),
      .name = guest.name.empty() ? std::string("공유받은 사람") : guest.name,
      .tokenHash = {},
      .pairedAt = clock.wallDate(),
      .app = std::nullopt};
}

// Whether the session holds a paused entry of the account.
bool paused(const ShareBook& book, std::string_view account, const base::Uuid& session) {
  // An account that yields no key counts as not paused, so `tellEnded` reports its session as
  // removed.
  const std::optional<std::string> key = ShareBook::accountKey(account);
  if (!key) return false;
  for (const ShareEntry& entry : book.entries(session))
    if (entry.account == *key && entry.state == wire::WireShareState::Paused) return true;
  return false;
}

}  // namespace

std::shared_ptr<GuestDesk> GuestDesk::create(Services services) {
  // The watch captures the desk weakly: a strong capture would keep it alive, and the destructor
  // that ends the watch would never run.
  auto desk = std::make_shared<GuestDesk>(std::move(services));
  // A guest that loses a session loses it before the change is acknowledged: held texts of
  // writers who lost the role first, then every connected guest against the new book.
  desk->watch_ = desk->services_.shares.watch(
      [weak = std::weak_ptr<GuestDesk>(desk)](ShareChange change) -> base::Task<void> {
        // The locked pointer keeps the desk alive through both steps.
        if (auto guests = weak.lock()) {
          guests->dropHeldOfLostWriters();
          guests->enforceShares(&change.before);
        }
        co_return;
      });
  // The clients' desk hands its guests to this desk from now on (it holds it weakly).
  desk->services_.desk.linkGuests(desk);
  return desk;
}

GuestDesk::~GuestDesk() {
  // Zero means no watch was set, as for a desk constructed without `create`.
  if (watch_) services_.shares.unwatch(watch_);
}

std::optional<wire::WireShareRole> GuestDesk::role(std::string_view account,
                                                   const base::Uuid& session) const {
  return services_.shares.role(account, session);
}

std::optional<GuestShares> GuestDesk::shares(std::string_view account) const {
  // One snapshot serves both the session list and the roles, so the two agree.
  const std::shared_ptr<const ShareBook> book = services_.shares.snapshot();
  const std::string lower = base::text::asciiLowercased(account);
  GuestShares shares;
  for (const base::Uuid& session : book->sharedSessions(lower))
    if (const auto role = book->role(lower, session)) shares.roles.emplace(session, *role);
  // An account with no role gets none rather than an empty set, and `notices` is not asked about
  // it.
  if (shares.roles.empty()) return std::nullopt;
  if (services_.notices) services_.notices(lower, shares);
  return shares;
}

void GuestDesk::authenticateGuest(const std::shared_ptr<ClientConnection>& client) {
  // Requires a client that carries a guest; the value is read without a check.
  const ShareGuest guest = *client->guest();
  const std::optional<GuestShares> held = shares(guest.account);
  if (!held) {
    turnAway(client);
    return;
  }
  // Read before `setDevice`, which authenticates the client. A repeated "auth" keeps its device
  // record and gets hello and state again.
  const bool first = !client->isAuthenticated();
  if (first) client->setDevice(guestDevice(guest, services_.clock));
  client->socket().admit();
  const platform::NodeIdentity identity = services_.desk.helloFacts().identity();
  const std::vector<std::string> features = services_.desk.helloFeatures();
  wire::WireHello hello = makeHello({.nodeID = identity.id,
                                     .name = identity.name,
                                     .home = {},
                                     .roots = {},
                                     .features = wire::WireFeature::guestSubset(features),
                                     .catalog = services_.desk.helloFacts().catalog()});
  hello.guest = wire::WireGuest{.account = guest.account, .name = guest.name,
                                .owner = services_.shares.ownerName()};
  client->send(ServerMessage::Hello{std::move(hello)});
  client->send(ServerMessage::State{guestState(services_.state(), *held)});
  // The state above went out past the publisher, whose record of the account may be older. If it
  // last sent A, this client just got B and the state returns to A, the publisher would see no
  // change and leave the client on B. Forgetting the record makes the next publish send. Its keys
  // are lower case.
  if (auto publisher = services_.publisher.lock())
    publisher->forgetGuestState(base::text::asciiLowercased(guest.account));
  if (first) services_.log.info(ShareAudit::line(ShareAudit::GuestConnect{.account = guest.account}));
}

void GuestDesk::turnAway(const std::shared_ptr<ClientConnection>& client) {
  client->clearDevice();
  // Focus and terminals are withdrawn while the connection is still open, and the reason goes out
  // before `finish` closes it.
  if (client->focus()) services_.desk.focus(client, std::nullopt, std::nullopt, std::nullopt);
  services_.terminals.release(client->id());
  client->send(ServerMessage::Unauthorized{std::string(kNoShares)});
  client->finish();
}

void GuestDesk::enforceShares(const ShareBook* before) {
  const std::shared_ptr<const ShareBook> now = services_.shares.snapshot();
  ClientHub& clients = services_.desk.clients();
  for (const auto& client : clients.guests()) {
    const ShareGuest& guest = *client->guest();
    const std::string account = base::text::asciiLowercased(guest.account);
    const std::vector<base::Uuid> kept = now->sharedSessions(account);
    const std::set<base::Uuid> keeps(kept.begin(), kept.end());
    // With A and B shared before and B and C now, only A is told as ended; C, newly gained, is not
    // mentioned here.
    if (before) {
      std::vector<base::Uuid> lost;
      for (const base::Uuid& session : before->sharedSessions(account))
        if (!keeps.contains(session)) lost.push_back(session);
      tellEnded(lost, *client, guest);
    }
    // Comes after `tellEnded`, since turning the guest away closes the connection the notices go
    // through.
    if (kept.empty()) {
      turnAway(client);
      continue;
    }
    if (const auto focus = client->focus(); focus && !keeps.contains(*focus))
      services_.desk.focus(client, std::nullopt, std::nullopt, std::nullopt);
    // The client may have no state, and the state no watch; both are checked before the session is
    // compared.
    if (ClientState* state = clients.state(client->id());
        state && state->agentWatch() && !keeps.contains(state->agentWatch()->session))
      state->setAgentWatch(nullptr);
    // Following a terminal and voting on its size both end; the size follows the votes left.
    for (const base::Uuid& session : services_.sessions.hostedIDs())
      if (!keeps.contains(session)) services_.terminals.detach(session, client->id());
  }
  services_.marks.markState();
}

void GuestDesk::tellEnded(const std::vector<base::Uuid>& sessions, const ClientConnection& client,
                          const ShareGuest& guest) {
  if (sessions.empty()) return;
  const std::shared_ptr<const ShareBook> now = services_.shares.snapshot();
  const std::string account = base::text::asciiLowercased(guest.account);
  for (const base::Uuid& session : sessions) {
    // The reason comes from the current book, not the one before the change: a paused entry is
    // still there, a deleted one is not.
    const auto reason = paused(*now, account, session) ? wire::WireShareEnded::Reason::Paused
                                                     : wire::WireShareEnded::Reason::Removed;
    client.send(ServerMessage::ShareEnded{.ended = {.session = session, .reason = reason}});
  }
}

void GuestDesk::dropHeldOfLostWriters() {
  const std::shared_ptr<const ShareBook> now = services_.shares.snapshot();
  for (const base::Uuid& session : services_.sessions.hostedIDs()) {
    SessionHost* host = services_.sessions.host(session);
    if (!host || !host->input().hasSenders()) continue;
    InputPipeline& input = host->input();
    // Each guest account with held texts, counted once per text.
    std::map<std::string, std::size_t> heldBy;
    // Texts without a recorded sender are left out of the count and stay held.
    for (const core::PendingInput& held : input.held())
      if (const InputSender* sender = input.sender(held.id))
        ++heldBy[base::text::asciiLowercased(sender->account)];
    std::size_t dropped = 0;
    for (const auto& [account, count] : heldBy) {
      // No role at all also differs from Write, so guests removed or paused lose their texts just
      // as those reduced to another role do.
      if (now->role(account, session) == wire::WireShareRole::Write) continue;
      input.dropHeld(account);
      // With two texts held for one guest and one for another, and only the first no longer a
      // writer, `dropped` ends at 2 and the other text stays.
      dropped += count;
    }
    // A session that lost nothing is neither logged nor marked, so its viewers get no needless
    // chat publish.
    if (dropped == 0) continue;
    services_.log.info(std::string(kDroppedHeld) + std::to_string(dropped) + "개를 치지 않고 뺐어요 (세션 " +
                       session.text().substr(0, 8) + ")");
    services_.marks.markChat(session);
  }
}

}  // namespace varnel::kit
