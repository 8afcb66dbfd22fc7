// "run.start" and "run.stop": another PC's node runs a command here (node/kit/run).
#include "node/kit/dispatch/dispatch_rows.h"
#include "node/kit/run/local_runs.h"
#include "node/wire/message/client_message.h"

namespace varnel::kit {

using wire::ClientMessage;

namespace {

base::Task<void> rowStartRun(DispatchAreas& areas, const ClientMessage& message,
                             std::shared_ptr<ClientConnection> client) {
  return areas.runs.startRun(message.as<ClientMessage::StartRun>()->start, std::move(client));
}

void rowStopRun(DispatchAreas& areas, const ClientMessage& message,
                const std::shared_ptr<ClientConnection>& client) {
  areas.runs.stopRun(message.as<ClientMessage::StopRun>()->run, *client);
}

}  // namespace

void addRunRows(DispatchRows& rows) {
  rows[dispatchRow<ClientMessage::StartRun>].awaited = rowStartRun;
  rows[dispatchRow<ClientMessage::StopRun>].now = rowStopRun;
}

}  // namespace varnel::kit
