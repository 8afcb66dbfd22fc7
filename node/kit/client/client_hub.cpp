/*
 * Keeps connections and work records in two maps under the same client id, filled and emptied
 * together. The list queries scan the connections on each call and test their fields as they stand
 * then, so no list needs updating when a client signs in or changes focus. A list holds shared
 * pointers, so a client removed while a caller still walks the list stays alive until that list is
 * gone.
 */
#include "node/kit/client/client_hub.h"

namespace varnel::kit {

void ClientHub::connect(std::shared_ptr<ClientConnection> client) {
  // Copied before the move below, which leaves `client` empty while the second map still needs the
  // id.
  const base::Uuid id = client->id();
  clients_[id] = std::move(client);
  states_[id] = std::make_unique<ClientState>();
}

std::optional<ClientHub::Removed> ClientHub::remove(const base::Uuid& id) {
  auto found = clients_.find(id);
  if (found == clients_.end()) return std::nullopt;
  // The record is moved out unclosed, since only the caller ends its work; `state` stays null if
  // the id had no record.
  Removed removed{std::move(found->second), nullptr};
  clients_.erase(found);
  if (auto state = states_.find(id); state != states_.end()) {
    removed.state = std::move(state->second);
    states_.erase(state);
  }
  return removed;
}

std::shared_ptr<ClientConnection> ClientHub::client(const base::Uuid& id) const {
  auto found = clients_.find(id);
  return found == clients_.end() ? nullptr : found->second;
}

ClientState* ClientHub::state(const base::Uuid& id) {
  auto found = states_.find(id);
  return found == states_.end() ? nullptr : found->second.get();
}

namespace {

template <class Keep>
ClientHub::Clients clientsWhere(const std::map<base::Uuid, std::shared_ptr<ClientConnection>>& all,
                                Keep keep) {
  ClientHub::Clients out;
  for (const auto& [id, client] : all)
    if (keep(*client)) out.push_back(client);
  return out;
}

}  // namespace

ClientHub::Clients ClientHub::owners() const {
  return clientsWhere(clients_, [](const ClientConnection& c) { return c.isAuthenticated() && !c.guest(); });
}

ClientHub::Clients ClientHub::direct() const {
  return clientsWhere(clients_, [](const ClientConnection& c) {
    return c.isAuthenticated() && !c.guest() && !c.peer();
  });
}

ClientHub::Clients ClientHub::guests() const {
  return clientsWhere(clients_, [](const ClientConnection& c) { return c.isAuthenticated() && c.guest(); });
}

ClientHub::Clients ClientHub::viewers(const base::Uuid& session) const {
  return clientsWhere(clients_, [&](const ClientConnection& c) { return !c.guest() && c.focus() == session; });
}

ClientHub::Clients ClientHub::guestViewers(const base::Uuid& session) const {
  return clientsWhere(clients_, [&](const ClientConnection& c) {
    return c.guest() && c.isAuthenticated() && c.focus() == session;
  });
}

bool ClientHub::isViewed(const base::Uuid& session) const {
  for (const auto& [id, client] : clients_)
    if (!client->guest() && client->focus() == session) return true;
  return false;
}

// Guests count here, unlike in isViewed: with only a guest focused on S, this set holds S while
// isViewed(S) is false.
std::set<base::Uuid> ClientHub::focusedSessions() const {
  std::set<base::Uuid> focused;
  for (const auto& [id, client] : clients_)
    if (auto session = client->focus()) focused.insert(*session);
  return focused;
}

void ClientHub::send(const wire::ServerMessage& message, const Clients& clients) {
  if (clients.empty()) return;
  // One broadcast serves the whole list, so clients can share an encoding.
  ClientBroadcast broadcast(message);
  for (const auto& client : clients) broadcast.sendTo(*client);
}

}  // namespace varnel::kit
