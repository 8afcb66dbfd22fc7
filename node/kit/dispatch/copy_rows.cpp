// "copy.start" and "copy.stop": another PC's node has this PC pull files (node/kit/copy).
#include "node/kit/copy/local_copies.h"
#include "node/kit/dispatch/dispatch_rows.h"
#include "node/wire/message/client_message.h"

namespace varnel::kit {

using wire::ClientMessage;

namespace {

void rowStartCopy(DispatchAreas& areas, const ClientMessage& message,
                  const std::shared_ptr<ClientConnection>& client) {
  areas.copies.startCopy(message.as<ClientMessage::StartCopy>()->start, client);
}

void rowStopCopy(DispatchAreas& areas, const ClientMessage& message,
                 const std::shared_ptr<ClientConnection>& client) {
  areas.copies.stopCopy(message.as<ClientMessage::StopCopy>()->copy, *client);
}

}  // namespace

void addCopyRows(DispatchRows& rows) {
  rows[dispatchRow<ClientMessage::StartCopy>].now = rowStartCopy;
  rows[dispatchRow<ClientMessage::StopCopy>].now = rowStopCopy;
}

}  // namespace varnel::kit
