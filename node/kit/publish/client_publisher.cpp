/*
 * Turns publish marks into messages: the node state first, then marked chats, then the details of
 * focused sessions. States and details are compared with the copies last sent, so an unchanged
 * value is not sent again. Owners and share guests are served from the same built values, with
 * guests getting a cut made from their account's shares. Chats are handed to ChatDelivery, which
 * keeps track of them itself.
 */
#include "node/kit/publish/client_publisher.h"

#include "base/text/case_mapping.h"
#include "node/kit/client/client_hub.h"
#include "node/kit/publish/hub_for_chat.h"
#include "node/kit/publish/node_state.h"
#include "node/kit/publish/session_detail.h"
#include "node/wire/vocabulary/wire_feature.h"

namespace varnel::kit {

std::shared_ptr<ClientPublisher> ClientPublisher::create(PublishSchedule& marks, Services services) {
  auto publisher = std::make_shared<ClientPublisher>(std::move(services));
  marks.setPublisher(publisher);
  return publisher;
}

std::shared_ptr<ClientPublisher> ClientPublisher::create(
    PublishSchedule& marks, ClientHub& clients, base::Clock& clock, std::weak_ptr<SessionHub> sessions,
    std::weak_ptr<ChatDelivery> chat, std::shared_ptr<PublishedNode> node,
    std::function<void(wire::WireState&)> direct,
    std::function<std::optional<GuestShares>(const std::string& account)> guestShares) {
  // The lambdas share ownership of `node`, so it lives as long as these services do, while the hub
  // and the chat are passed on as weak references.
  return create(marks, Services{
      .clients = clients,
      .clock = clock,
      .sessions = std::make_shared<HubForChat>(std::move(sessions)),
      .chat = std::move(chat),
      .state = [node] { return node->publishedState(); },
      .detail = [node](const base::Uuid& id) { return node->detail(id); },
      .direct = std::move(direct),
      .noteWork = [node](const std::function<std::string()>& label,
                         base::Clock::SteadyTime since) { node->noteWork(label, since); },
      .guestShares = std::move(guestShares)});
}

void ClientPublisher::publish(const PublishMarks& marks) {
  const auto began = services_.clock.steadyNow();
  if (marks.state) sendState();
  for (const base::Uuid& session : marks.chats) {
    // A session nobody looks at keeps its stream as it is until somebody does.
    if (services_.sessions->host(session) == nullptr) continue;
    if (services_.clients.viewers(session).empty() && services_.clients.guestViewers(session).empty())
      continue;
    // Once the chat delivery is gone its chats are skipped, but details still go out. The null
    // argument means no viewer is left out.
    if (auto chat = services_.chat.lock()) chat->deliverChat(session, nullptr);
  }
  // Runs even when no detail is marked, because a client may have turned to another session since
  // the last publish.
  sendDetails(marks);
  services_.noteWork([] { return std::string("화면에 보내기"); }, began);
}

void ClientPublisher::sendState() {
  std::optional<wire::WireState> state = services_.state();
  if (!state) return;
  // Guests get their own cut of the owner's state, never the part only this PC's own
  // clients see.
  sendGuestStates(*state);
  // Without a `direct` service all owners see the same state, so one remembered copy is enough.
  if (!services_.direct) {
    if (!sentState_ || *sentState_ != *state)
      ClientHub::send(wire::ServerMessage::State{*state}, services_.clients.owners());
    sentState_ = std::move(state);
    return;
  }
  // Owners that came through a peer get the plain state, the others the state as `direct` fills it
  // in. Each group has its own remembered copy, so a change only in what `direct` adds goes to the
  // direct clients alone.
  ClientHub::Clients direct, throughPeers;
  for (const auto& client : services_.clients.owners()) (client->peer() ? throughPeers : direct).push_back(client);
  // `direct` works on a copy, which keeps its additions out of the state sent through peers.
  wire::WireState own = *state;
  services_.direct(own);
  // The comparison is per group, not per client: one that joins while the state is unchanged gets
  // nothing here and relies on the state sent at login.
  if (!sentDirect_ || *sentDirect_ != own) {
    ClientHub::send(wire::ServerMessage::State{own}, direct);
    sentDirect_ = std::move(own);
  }
  if (!sentState_ || *sentState_ != *state) {
    ClientHub::send(wire::ServerMessage::State{*state}, throughPeers);
    sentState_ = std::move(state);
  }
}

void ClientPublisher::sendGuestStates(const wire::WireState& owner) {
  // Accounts are grouped without regard to ASCII case: guests logged in as "Mina" and "mina" share
  // one entry, one comparison and one send.
  std::map<std::string, ClientHub::Clients> accounts;
  for (const auto& client : services_.clients.guests())
    accounts[base::text::asciiLowercased(client->guest()->account)].push_back(client);
  // Forgetting accounts with no guest connected means that a returning account is sent its state
  // again even if nothing changed meanwhile.
  std::erase_if(sentGuestStates_, [&](const auto& entry) { return !accounts.contains(entry.first); });
  if (!services_.guestShares) return;
  for (const auto& [account, clients] : accounts) {
    const std::optional<GuestShares> shares = services_.guestShares(account);
    if (!shares) continue;  // turned away with the change that took its last share
    wire::WireState state = guestState(owner, *shares);
    const auto sent = sentGuestStates_.find(account);
    // Compares the guest's cut, not the owner's state, so a change the cut leaves out sends
    // nothing to this account.
    if (sent != sentGuestStates_.end() && sent->second == state) continue;
    ClientHub::send(wire::ServerMessage::State{state}, clients);
    sentGuestStates_.insert_or_assign(account, std::move(state));
  }
}

// Clients that do not know the turnActivityBackground feature get the legacy form, which is built
// only when such a client is in the list.
void deliverDetail(const wire::WireSessionDetail& detail, const ClientHub::Clients& clients) {
  ClientHub::Clients knowing, legacy;
  for (const auto& client : clients)
    (client->knows(wire::WireFeature::turnActivityBackground) ? knowing : legacy).push_back(client);
  if (!knowing.empty()) ClientHub::send(wire::ServerMessage::Session{detail}, knowing);
  if (!legacy.empty())
    ClientHub::send(wire::ServerMessage::Session{wire::legacyDetail(detail)}, legacy);
}

// A client is considered when it has turned to another session since its last detail, or when its
// focused session is marked. Owners come first, then guests, both drawing on the same `built`
// details.
void ClientPublisher::sendDetails(const PublishMarks& marks) {
  // Clients gone since the last publish are forgotten.
  std::erase_if(sentDetails_, [this](const auto& entry) {
    return services_.clients.client(entry.first) == nullptr;
  });
  // Holds each session's detail for this call, so several clients on one session cost one build.
  // An empty value records that the session had no detail, which saves asking again.
  std::map<base::Uuid, std::optional<wire::WireSessionDetail>> built;
  for (const auto& client : services_.clients.owners()) {
    const std::optional<base::Uuid> focus = client->focus();
    if (!focus) continue;
    const auto sent = sentDetails_.find(client->id());
    // Only the last detail per client is remembered. A client going from session A to B and back
    // to A counts as turned both times and gets A's detail again, even if it is unchanged.
    const bool turned = sent == sentDetails_.end() || sent->second.id != *focus;
    if (!turned && !marks.details.contains(*focus)) continue;
    auto [slot, fresh] = built.try_emplace(*focus);
    if (fresh) slot->second = services_.detail(*focus);
    if (!slot->second) continue;  // not hosted: no detail
    // `sent` may be dereferenced here because `!turned` implies that an entry was found.
    if (!turned && sent->second == *slot->second) continue;
    deliverDetail(*slot->second, {client});
    // The full detail is remembered even when the client was sent the legacy form, so later
    // comparisons are always between full details.
    sentDetails_[client->id()] = *slot->second;
  }
  if (!services_.guestShares) return;
  for (const auto& client : services_.clients.guests()) {
    const std::optional<base::Uuid> focus = client->focus();
    if (!focus) continue;
    const auto sent = sentDetails_.find(client->id());
    const bool turned = sent == sentDetails_.end() || sent->second.id != *focus;
    if (!turned && !marks.details.contains(*focus)) continue;
    const std::optional<GuestShares> shares = services_.guestShares(client->guest()->account);
    if (!shares) continue;
    const auto role = shares->roles.find(*focus);
    // Checked before building, so a guest's focus on a session not shared with the account never
    // causes a detail to be built.
    if (role == shares->roles.end()) continue;  // no share there: no detail
    auto [slot, fresh] = built.try_emplace(*focus);
    if (fresh) slot->second = services_.detail(*focus);
    if (!slot->second) continue;
    // The cut is made per guest from the shared full detail, since roles can differ between
    // accounts; it is also what gets compared and remembered for this client.
    wire::WireSessionDetail detail = guestDetail(*slot->second, role->second);
    if (!turned && sent->second == detail) continue;
    deliverDetail(detail, {client});
    sentDetails_[client->id()] = std::move(detail);
  }
}

}  // namespace varnel::kit
