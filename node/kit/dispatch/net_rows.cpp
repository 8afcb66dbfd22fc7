// "net.*": the device network's commands, handed to the network supervisor. Share guests
// never get here (the guest policy refuses them); a client that came through the device
// network is refused here, so only a screen attached to this PC itself changes it.
#include <variant>

#include "node/kit/client/client_connection.h"
#include "node/kit/client/client_texts.h"
#include "node/kit/dispatch/dispatch_rows.h"
#include "node/kit/net/net_supervisor.h"
#include "node/wire/message/client_message.h"
#include "node/wire/message/server_message.h"

namespace varnel::kit {

using wire::ClientMessage;
using wire::ServerMessage;

namespace {

void rowNet(DispatchAreas& areas, const ClientMessage& message, const std::shared_ptr<ClientConnection>& client) {
  if (client->peer()) {
    client->send(ServerMessage::Error{std::string(ClientText::netOnlyHere)});
    return;
  }
  const wire::NetCommand& command = message.as<ClientMessage::Net>()->command;
  // A link to a page of the hosted service: answered with "netLink", its failure inside.
  if (const auto* link = std::get_if<wire::NetCommand::AccountLink>(&command.value)) {
    areas.net.accountLinkThen(link->path, [client, request = link->request](NetSupervisor::Link answer) {
      client->send(ServerMessage::NetLink{.request = request, .url = answer.url, .error = answer.error});
    });
    return;
  }
  // A join waits up to 90 s for its helper: the client's other messages do not wait with it.
  areas.net.performThen(command, [client](NetSupervisor::Outcome outcome) {
    if (const auto* failure = std::get_if<NetSupervisor::Failure>(&outcome)) {
      client->send(ServerMessage::Error{failure->message});
    } else if (const auto& invite = std::get<NetSupervisor::Reply>(outcome).invite) {
      client->send(ServerMessage::NetInvite{*invite});
    }
  });
}

}  // namespace

void addNetRows(DispatchRows& rows) { rows[dispatchRow<ClientMessage::Net>].now = rowNet; }

}  // namespace varnel::kit
