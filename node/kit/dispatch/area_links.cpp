#include "node/kit/dispatch/area_links.h"

#include <algorithm>

#include "base/async/spawn.h"
#include "node/kit/books/books_desk.h"
#include "node/kit/books/update_restarts.h"
#include "node/kit/books/node_book_keeping.h"
#include "node/kit/client/client_hub.h"
#include "node/kit/controls/session_controls.h"
#include "node/kit/copy/local_copies.h"
#include "node/kit/hooks/hook_desk.h"
#include "node/kit/net/net_supervisor.h"
#include "node/kit/gates/share_gates.h"
#include "node/kit/outside/external_hub.h"
#include "node/kit/prompt/session_prompts.h"
#include "node/kit/publish/chat_delivery.h"
#include "node/kit/publish/guest_desk.h"
#include "node/kit/publish/guest_views.h"
#include "node/kit/publish/sender_desk.h"
#include "node/kit/received/received_desk.h"
#include "node/kit/remote/remote_desk.h"
#include "node/kit/run/local_runs.h"
#include "node/kit/shares/share_desk.h"
#include "node/wire/state/session_key.h"

namespace varnel::kit {

std::optional<std::string> HubAsksForNode::chosenClaudePath() const {
  auto kept = keeping_.lock();
  return kept ? kept->books.settings.settings().claudePath : std::nullopt;
}

core::SessionDefaults HubAsksForNode::sessionDefaults() const {
  auto kept = keeping_.lock();
  return kept ? kept->books.settings.settings().sessionDefaults() : NodeSettings{}.sessionDefaults();
}

// ---- cross-machine tools: a launch is told about the other PCs ----
std::optional<std::string> HubAsksForNode::systemPrompt(const core::WorkspaceSession& session) const {
  auto remote = links_->remote.lock();
  return remote ? remote->remoteHint(session) : std::nullopt;
}

std::optional<core::PermissionMode> HubAsksForNode::launchMode(const base::Uuid& id) const {
  auto remote = links_->remote.lock();
  return remote ? remote->remoteLaunchMode(id) : std::nullopt;
}

bool HubAsksForNode::isViewed(const base::Uuid& id) const {
  auto clients = links_->clients.lock();
  return clients && (clients->isViewed(id) || !clients->guestViewers(id).empty());
}

void HubEventsForNode::transcriptShown(const base::Uuid& id) {
  // A transcript's interrupt mark ends the turn, and its cards with it.
  if (auto hooks = links_->hooks.lock()) hooks->answerDroppedCards(id);
  auto controls = links_->controls.lock();
  if (!controls) return;
  controls->fillTasks(id);
  controls->noteTasksDone(id);
}

// ---- screen prompts: an exit at the folder-trust dialog ----
bool HubEventsForNode::agentExited(const base::Uuid& id, SessionHost& host, int code) {
  auto prompts = links_->prompts.lock();
  return prompts && prompts->handleTrustExit(id, host, code);
}

// ---- cross-machine tools: what the agent's calls started ends with it ----
void HubEventsForNode::agentEnded(const base::Uuid& id) {
  if (auto hooks = links_->hooks.lock()) hooks->answerDroppedCards(id);
  if (auto remote = links_->remote.lock()) remote->remoteCallerEnded(id, RemoteDesk::Hosting::Stays);
  if (auto gates = links_->gates.lock()) gates->shareGatesCallerEnded(id);
}

// ---- outside sessions: ids the node's sessions left stay the node's ----
void HubEventsForNode::claudeSessionRetired(const base::Uuid& previous) {
  if (auto outside = links_->outside.lock()) outside->retire(previous);
}

// ---- the books: settings resent and usage of another account dropped ----
void HubEventsForNode::setupChecked(SetupAccount account) {
  if (auto books = links_->books.lock()) books->setupChecked(account);
}

// ---- a closed session's name and hidden mark ----
void HubEventsForNode::sessionClosing(const core::WorkspaceSession& session) {
  auto outside = links_->outside.lock();
  auto books = links_->books.lock();
  if (!outside || !books) return;
  outside->keepName(session);
  outside->forgetHidden({wire::SessionKey::session(session.id)});
  // A closed session lives on outside the node: the owner's mute follows it there, and the
  // guests' end with the session's shares.
  books->moveMutes(wire::SessionKey::session(session.id), wire::SessionKey::external(session.claudeSessionID),
                   BooksDesk::Guests::Forget);
  // Its shares end, and the hosted service hears it.
  if (!links_->shares.expired())
    base::spawn(executor_, "end shares", [desk = links_->shares, id = session.id]() -> base::Task<void> {
      auto shares = desk.lock();
      if (!shares) co_return;
      auto ending = shares->endShares(id);
      co_await ending;
    });
  if (auto remote = links_->remote.lock()) remote->forgetDelegated(session.id);
  // Who typed what in it is of no use once the session is gone.
  if (auto senders = links_->senders.lock()) senders->forgetSenders(session.id);
}

std::optional<core::ClaudeSessionRecord> ScreensForRestarts::record(SessionHost& host, base::Date now) {
  auto prompts = prompts_.lock();
  return prompts ? prompts->claudeSessionRecord(host, now) : std::nullopt;
}

bool ScreensForRestarts::promptOnScreen(SessionHost& host) {
  auto prompts = prompts_.lock();
  return prompts && prompts->terminalPrompt(host).has_value();
}

bool ScreensForRestarts::switchCard(const base::Uuid& id) const {
  auto controls = controls_.lock();
  return controls && controls->switchCard(id) != nullptr;
}

bool ScreensForRestarts::terminalCard(const base::Uuid& id) const {
  auto prompts = prompts_.lock();
  return prompts && prompts->terminalCard(id) != nullptr;
}

void BooksReachForNode::shellsTurnedOff() {
  if (auto runs = links_->runs.lock()) runs->stopAllLocalRuns();
  if (auto copies = links_->copies.lock()) copies->stopAllIncomingCopies();
}

// Read on the node's actor, where the supervisor's handle is kept.
bool BooksReachForNode::signedIn() const {
  auto net = links_->net.lock();
  return net && net->current().account.has_value();
}

// A mute closes the received shares' notices of muted sessions; either state of a hosted
// session's key reaches the sessions its agent opened on other PCs.
void BooksReachForNode::ownerMuteChanged(const OwnerMuteChange& change) {
  if (auto received = links_->received.lock(); change.muted && received) received->closeMuted();
  auto remote = links_->remote.lock();
  if (!remote) return;
  if (auto id = base::Uuid::parse(change.key)) remote->remoteCallerMuteChanged(*id);
}

const ShareBook* BooksReachForNode::shareBook() const {
  auto shares = links_->shares.lock();
  return shares ? &shares->book() : nullptr;
}

// The session's cards as a writer guest's detail shows them.
bool BooksReachForNode::guestAnswerable(const base::Uuid& session) const {
  const std::optional<wire::WireSessionDetail> detail = detail_(session);
  if (!detail) return false;
  const wire::WireSessionDetail seen = guestDetail(*detail, wire::WireShareRole::Write);
  return std::any_of(seen.permissions.begin(), seen.permissions.end(),
                     [](const wire::WirePermission& card) { return !card.ownerOnly.value_or(false); });
}

std::function<bool(const base::Uuid&)> activelyViewed(std::weak_ptr<ClientHub> clients) {
  return [viewers = std::move(clients)](const base::Uuid& id) {
    auto clients = viewers.lock();
    if (!clients) return false;
    for (const auto& viewer : clients->viewers(id))
      if (viewer->isActive()) return true;
    return false;
  };
}

std::function<void(const base::Uuid&, base::Date)> statusLineSeen(std::weak_ptr<UpdateRestarts> updates,
                                                                  std::weak_ptr<ExternalHub> outside) {
  return [restarts = std::move(updates), external = std::move(outside)](const base::Uuid& id, base::Date now) {
    if (auto updates = restarts.lock()) updates->statusLine(id, now);
    if (auto outside = external.lock()) outside->sawStatusLine(id);
  };
}

std::function<ChatNames(const base::Uuid&)> chatSenders(std::weak_ptr<SenderDesk> senders) {
  return [senders = std::move(senders)](const base::Uuid& id) {
    auto desk = senders.lock();
    if (!desk) return ChatNames{};
    // Matched first: a text the transcript now shows names its item, not a queued input.
    desk->matchSenders(id);
    return ChatNames{.items = desk->names(id), .queued = desk->queuedNames(id)};
  };
}

std::function<void(const std::string&, GuestShares&)> guestNotices(std::weak_ptr<BooksDesk> books) {
  return [books = std::move(books)](const std::string& account, GuestShares& held) {
    auto booksDesk = books.lock();
    if (!booksDesk) return;
    GuestNotices::View view = booksDesk->guestNotices(account);
    held.muted = std::move(view.muted);
    held.notices = std::move(view.notices);
    held.seenNotices = std::move(view.seen);
  };
}

std::function<std::optional<GuestShares>(const std::string&)> guestShares(std::shared_ptr<const AreaLinks> links) {
  return [links = std::move(links)](const std::string& account) -> std::optional<GuestShares> {
    auto desk = links->guests.lock();
    return desk ? desk->shares(account) : std::nullopt;
  };
}

std::function<void(wire::WireState&)> receivedShares(std::shared_ptr<const AreaLinks> links) {
  return [links = std::move(links)](wire::WireState& state) {
    if (auto desk = links->received.lock()) desk->addTo(state);
  };
}

}  // namespace varnel::kit
