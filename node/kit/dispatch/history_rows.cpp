// "history.search", "history.cancel" and "history.open": handed to the history desk, whose
// answers go to the asking client.
#include "node/kit/client/client_connection.h"
#include "node/kit/dispatch/dispatch_rows.h"
#include "node/kit/history/history_desk.h"
#include "node/wire/message/client_message.h"

namespace varnel::kit {

using wire::ClientMessage;

namespace {

HistoryDesk::Reply replyTo(const std::shared_ptr<ClientConnection>& client) {
  return [client](const wire::ServerMessage& message) { client->send(message); };
}

void rowSearchHistory(DispatchAreas& areas, const ClientMessage& message,
                      const std::shared_ptr<ClientConnection>& client) {
  const auto* search = message.as<ClientMessage::SearchHistory>();
  areas.history.search(search->request, search->query, client->id(), replyTo(client));
}

void rowCancelHistory(DispatchAreas& areas, const ClientMessage& message,
                      const std::shared_ptr<ClientConnection>& client) {
  areas.history.cancel(message.as<ClientMessage::CancelHistory>()->request, client->id());
}

void rowOpenHistory(DispatchAreas& areas, const ClientMessage& message,
                    const std::shared_ptr<ClientConnection>& client) {
  const auto* open = message.as<ClientMessage::OpenHistory>();
  areas.history.open(open->request, open->conversation, open->offset, open->segment,
                       client->id(), replyTo(client));
}

}  // namespace

void addHistoryRows(DispatchRows& rows) {
  rows[dispatchRow<ClientMessage::SearchHistory>].now = rowSearchHistory;
  rows[dispatchRow<ClientMessage::CancelHistory>].now = rowCancelHistory;
  rows[dispatchRow<ClientMessage::OpenHistory>].now = rowOpenHistory;
}

}  // namespace varnel::kit
