// "power.wake", "power.keepAwake", "power.allowRemote", "power.lockOnStart", "power.setup",
// "power.autoLogin.off", "power.sleep", "power.restart", "power.shutdown": handed to the power
// desk. Share guests never get here (the guest policy refuses every power message).
#include "node/kit/dispatch/dispatch_rows.h"
#include "node/kit/power/power_desk.h"
#include "node/wire/message/client_message.h"

namespace varnel::kit {

using wire::ClientMessage;

namespace {

void rowPower(DispatchAreas& areas, const ClientMessage& message,
              const std::shared_ptr<ClientConnection>& client) {
  areas.power.command(message.as<ClientMessage::Power>()->command, client);
}

}  // namespace

void addPowerRows(DispatchRows& rows) { rows[dispatchRow<ClientMessage::Power>].now = rowPower; }

}  // namespace varnel::kit
