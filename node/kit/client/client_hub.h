#pragma once
// ClientHub: the node's one registry of connected app windows (ClientConnection) and the
// per-client work record (ClientState) of each. (What the next publish must send is the
// node's PublishSchedule.)
//
//   hub.connect(client);                 // unauthenticated until "auth" succeeds
//   hub.send(ServerMessage::State{s}, hub.owners());   // one encoding for the list
//   auto removed = hub.remove(client->id());           // the node closes the state
//
// Classes of clients (an unauthenticated client is in none):
//   owner        authenticated, no guest
//   direct       owner without a peer (attached to this node itself)
//   guest        authenticated with a guest
//   viewer of S  no guest and focus S
//   guest viewer authenticated guest with focus S
// Lists follow the map's order, which carries no meaning.
//
// Thread safety: affine to the node actor. Client fields are read through the clients'
// own locks.

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "base/uuid.h"
#include "node/kit/client/client_state.h"
#include "node/kit/client/client_connection.h"

namespace varnel::kit {

class ClientHub {
 public:
  using Clients = std::vector<std::shared_ptr<ClientConnection>>;

  // Stores the client and a fresh ClientState under its id, replacing both.
  void connect(std::shared_ptr<ClientConnection> client);
  // Takes both entries out; the caller closes the state. Nothing when the id is unknown.
  struct Removed {
    std::shared_ptr<ClientConnection> client;
    std::unique_ptr<ClientState> state;
  };
  std::optional<Removed> remove(const base::Uuid& id);

  std::shared_ptr<ClientConnection> client(const base::Uuid& id) const;
  ClientState* state(const base::Uuid& id);
  std::size_t count() const { return clients_.size(); }
  // Every client, signed in or not: for keeping the registry (closing, stopping their work).
  // A message for a group goes to one of the lists below, never to all().
  const std::map<base::Uuid, std::shared_ptr<ClientConnection>>& all() const { return clients_; }

  Clients owners() const;
  Clients direct() const;
  Clients guests() const;
  Clients viewers(const base::Uuid& session) const;
  Clients guestViewers(const base::Uuid& session) const;
  bool isViewed(const base::Uuid& session) const;
  // The sessions some client (of any kind) has in focus now.
  std::set<base::Uuid> focusedSessions() const;

  // Sends one message to each client in order, encoded at most once per form.
  static void send(const wire::ServerMessage& message, const Clients& clients);

 private:
  std::map<base::Uuid, std::shared_ptr<ClientConnection>> clients_;
  std::map<base::Uuid, std::unique_ptr<ClientState>> states_;
};

}  // namespace varnel::kit
