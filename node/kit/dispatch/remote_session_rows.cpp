// "session.openRemote" and "session.followRemote": another PC's node opens and follows a
// session here (node/kit/remote).
#include "node/kit/client/client_connection.h"
#include "node/kit/dispatch/dispatch_rows.h"
#include "node/kit/remote/remote_desk.h"
#include "node/wire/message/client_message.h"

namespace varnel::kit {

using wire::ClientMessage;

namespace {

void rowOpenRemoteSession(DispatchAreas& areas, const ClientMessage& message,
                          const std::shared_ptr<ClientConnection>& client) {
  // Only a node that came through the device network may open one; the desk refuses others.
  client->send(areas.remote.openRemoteSession(message.as<ClientMessage::OpenRemoteSession>()->open,
                                              client->peer().has_value()));
}

void rowFollowRemote(DispatchAreas& areas, const ClientMessage& message,
                     const std::shared_ptr<ClientConnection>& client) {
  if (!client->peer()) return;
  client->setFollowsRemote(true);
  areas.remote.followedFromPeer(message.as<ClientMessage::FollowRemote>()->session);
}

}  // namespace

void addRemoteSessionRows(DispatchRows& rows) {
  rows[dispatchRow<ClientMessage::OpenRemoteSession>].now = rowOpenRemoteSession;
  rows[dispatchRow<ClientMessage::FollowRemote>].now = rowFollowRemote;
}

}  // namespace varnel::kit
