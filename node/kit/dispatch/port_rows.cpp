// "port.open", "port.close": handed to the port requests, which refuse a client of another
// PC; "ports.list": this PC's listening ports, for every authenticated client. Share guests
// never get here (the guest policy refuses all three).
#include "node/kit/dispatch/dispatch_rows.h"
#include "node/kit/ports/port_requests.h"
#include "node/wire/message/client_message.h"

namespace varnel::kit {

using wire::ClientMessage;

namespace {

void rowOpenPort(DispatchAreas& areas, const ClientMessage& message,
                 const std::shared_ptr<ClientConnection>& client) {
  areas.ports.open(*message.as<ClientMessage::OpenPort>(), client);
}

void rowClosePort(DispatchAreas& areas, const ClientMessage& message,
                  const std::shared_ptr<ClientConnection>& client) {
  areas.ports.close(message.as<ClientMessage::ClosePort>()->id, client);
}

void rowListPorts(DispatchAreas& areas, const ClientMessage& message,
                  const std::shared_ptr<ClientConnection>& client) {
  areas.ports.list(message.as<ClientMessage::ListPorts>()->request, client);
}

}  // namespace

void addPortRows(DispatchRows& rows) {
  rows[dispatchRow<ClientMessage::OpenPort>].now = rowOpenPort;
  rows[dispatchRow<ClientMessage::ClosePort>].now = rowClosePort;
  rows[dispatchRow<ClientMessage::ListPorts>].now = rowListPorts;
}

}  // namespace varnel::kit
