/*
 * Keeps the connected clients and their per-client state in two maps under the same id, and picks
 * groups of clients for a message. `connect` fills both maps and `remove` empties both, so the two
 * stay in step. The group methods return lists of shared pointers, which `send` takes; a client in
 * such a list stays alive even if it is removed meanwhile.
 */
#include "node/kit/client/screen_hub.h"

namespace varnel::kit {

void ScreenHub::connect(std::shared_ptr<ScreenClient> client) {
  // Read before the next line moves `client` away. An id already present gets the new client and a
  // fresh state, and its old state is destroyed.
  const base::Uuid id = client->id();
  clients_[id] = std::move(client);
  states_[id] = std::make_unique<ClientState>();
}

std::optional<ScreenHub::Removed> ScreenHub::remove(const base::Uuid& id) {
  auto found = clients_.find(id);
  if (found == clients_.end()) return std::nullopt;
  // Both parts are moved out before their entries are erased, so the caller decides when the
  // client and its state end. An unknown id has already returned none.
  Removed removed{std::move(found->second), nullptr};
  clients_.erase(found);
  if (auto state = states_.find(id); state != states_.end()) {
    removed.state = std::move(state->second);
    states_.erase(state);
  }
  return removed;
}

std::shared_ptr<ScreenClient> ScreenHub::client(const base::Uuid& id) const {
  auto found = clients_.find(id);
  return found == clients_.end() ? nullptr : found->second;
}

// The hub keeps ownership: the pointer is valid until this id is removed or connected again.
ClientState* ScreenHub::state(const base::Uuid& id) {
  auto found = states_.find(id);
  return found == states_.end() ? nullptr : found->second.get();
}

namespace {

// Walks the map, so each list comes out in id order.
template <class Keep>
ScreenHub::Clients clientsWhere(const std::map<base::Uuid, std::shared_ptr<ScreenClient>>& all,
                                Keep keep) {
  ScreenHub::Clients out;
  for (const auto& [id, client] : all)
    if (keep(*client)) out.push_back(client);
  return out;
}

}  // namespace

ScreenHub::Clients ScreenHub::owners() const {
  return clientsWhere(clients_, [](const ScreenClient& c) { return c.isAuthenticated() && !c.guest(); });
}

ScreenHub::Clients ScreenHub::direct() const {
  return clientsWhere(clients_, [](const ScreenClient& c) {
    return c.isAuthenticated() && !c.guest() && !c.peer();
  });
}

ScreenHub::Clients ScreenHub::guests() const {
  return clientsWhere(clients_, [](const ScreenClient& c) { return c.isAuthenticated() && c.guest(); });
}

ScreenHub::Clients ScreenHub::viewers(const base::Uuid& session) const {
  return clientsWhere(clients_, [&](const ScreenClient& c) { return !c.guest() && c.focus() == session; });
}

ScreenHub::Clients ScreenHub::guestViewers(const base::Uuid& session) const {
  return clientsWhere(clients_, [&](const ScreenClient& c) {
    return c.guest() && c.isAuthenticated() && c.focus() == session;
  });
}

// Uses the same test as `viewers`, but stops at the first match and builds no list.
bool ScreenHub::isViewed(const base::Uuid& session) const {
  for (const auto& [id, client] : clients_)
    if (!client->guest() && client->focus() == session) return true;
  return false;
}

void ScreenHub::send(const wire::ServerMessage& message, const Clients& clients) {
  if (clients.empty()) return;
  // Built once and shared by the whole loop; with no recipients it is not built at all.
  ScreenBroadcast broadcast(message);
  for (const auto& client : clients) broadcast.sendTo(*client);
}

}  // namespace varnel::kit
