// The hosted account's services a client asks for: its session groups ("groups.set",
// "groups.refresh", handed to the groups hub on its own executor) and feedback
// ("feedback.send", passed to the service under the remembered sign-in and answered with
// "feedbackResult"). The node's actor only starts the work; share guests never get here (the
// guest policy refuses these types).
#include <memory>
#include <utility>

#include "base/async/spawn.h"
#include "node/kit/client/client_connection.h"
#include "node/kit/dispatch/dispatch_rows.h"
#include "node/kit/groups/session_groups_hub.h"
#include "node/kit/net/net_supervisor.h"
#include "node/wire/message/client_message.h"
#include "node/wire/message/server_message.h"

namespace varnel::kit {

using wire::ClientMessage;
using wire::ServerMessage;

namespace {

// Sends to the client while it is connected; the work never keeps a closed client.
SessionGroupsHub::Send sendingTo(const std::shared_ptr<ClientConnection>& client) {
  return [weak = std::weak_ptr<ClientConnection>(client)](const ServerMessage& message) {
    if (auto connection = weak.lock()) connection->send(message);
  };
}

void rowSetSessionGroups(DispatchAreas& areas, const ClientMessage& message,
                         const std::shared_ptr<ClientConnection>& client) {
  const auto& set = *message.as<ClientMessage::SetSessionGroups>();
  areas.groups.later("groups set", [groups = set.groups, base = set.baseVersion,
                                    send = sendingTo(client)](SessionGroupsHub& hub) {
    return hub.change(groups, base, send);
  });
}

void rowRefreshSessionGroups(DispatchAreas& areas, const ClientMessage&,
                             const std::shared_ptr<ClientConnection>& client) {
  areas.groups.later("groups refresh", [id = client->id(), send = sendingTo(client)](SessionGroupsHub& hub) {
    return hub.refreshFor(id, send);
  });
}

void rowSendFeedback(DispatchAreas& areas, const ClientMessage& message,
                     const std::shared_ptr<ClientConnection>& client) {
  wire::WireFeedback feedback = message.as<ClientMessage::SendFeedback>()->feedback;
  // On the supervisor's executor: the send waits for the service there, never on the actor.
  // The log line names the outcome only, never the feedback's text.
  NetSupervisor& net = areas.net;
  base::spawn(net.executor(), "feedback",
              [&net, feedback = std::move(feedback), client]() -> base::Task<void> {
                auto sending = net.sendFeedback(feedback);
                const AccountService::FeedbackOutcome outcome = co_await sending;
                net.log().info(wire::WireFeedback::sentLogLine(outcome.ok, outcome.code));
                client->send(ServerMessage::FeedbackResult{
                    .request = feedback.request, .ok = outcome.ok, .code = outcome.code, .message = outcome.message});
              });
}

}  // namespace

void addAccountRows(DispatchRows& rows) {
  rows[dispatchRow<ClientMessage::SetSessionGroups>].now = rowSetSessionGroups;
  rows[dispatchRow<ClientMessage::RefreshSessionGroups>].now = rowRefreshSessionGroups;
  rows[dispatchRow<ClientMessage::SendFeedback>].now = rowSendFeedback;
}

}  // namespace varnel::kit
