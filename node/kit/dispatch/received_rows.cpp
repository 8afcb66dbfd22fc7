// "share.leave" from a client of this account: the received share of that session is left at
// the hosted service, then dropped from the list. A share guest's leave is the owner side's
// (the share book), not this desk's: it is not answered here.
#include "node/kit/client/client_connection.h"
#include "node/kit/dispatch/dispatch_rows.h"
#include "node/kit/received/received_desk.h"
#include "node/wire/message/client_message.h"

namespace varnel::kit {

using wire::ClientMessage;

namespace {

void rowLeaveReceived(DispatchAreas& areas, const ClientMessage& message,
                      const std::shared_ptr<ClientConnection>& client) {
  if (client->guest()) return;
  areas.received.leave(message.as<ClientMessage::LeaveShare>()->session, client);
}

}  // namespace

void addReceivedRows(DispatchRows& rows) {
  rows[dispatchRow<ClientMessage::LeaveShare>].now = rowLeaveReceived;
}

}  // namespace varnel::kit
