// "prompt.polish": handed to the polish desk.
#include "node/kit/dispatch/dispatch_rows.h"
#include "node/kit/polish/polish_desk.h"
#include "node/wire/message/client_message.h"

namespace varnel::kit {

using wire::ClientMessage;

namespace {

void rowPolishPrompt(DispatchAreas& areas, const ClientMessage& message,
                     const std::shared_ptr<ClientConnection>& client) {
  const auto* polish = message.as<ClientMessage::PolishPrompt>();
  areas.polish.polish(polish->request, polish->session, polish->text, polish->language, client);
}

}  // namespace

void addPolishRows(DispatchRows& rows) {
  rows[dispatchRow<ClientMessage::PolishPrompt>].now = rowPolishPrompt;
}

}  // namespace varnel::kit
