// The client rows of the node's settings, onboarding, notices, mutes and usage. The work
// is the books desk's (node/kit/settings); a row only unpacks the message.
#include "node/kit/dispatch/dispatch_rows.h"
#include "node/kit/books/books_desk.h"
#include "node/kit/client/client_connection.h"
#include "node/kit/received/received_desk.h"
#include "node/wire/message/client_message.h"
#include "node/wire/message/server_message.h"
#include "node/wire/state/wire_node_settings.h"

namespace varnel::kit {

namespace {

using wire::ClientMessage;
using wire::ServerMessage;
using BooksClient = std::shared_ptr<ClientConnection>;

void rowGetNodeSettings(DispatchAreas& areas, const ClientMessage&, const BooksClient& client) {
  client->send(ServerMessage::NodeSettings{areas.books.wireSettings()});
}

// The coroutine's frame keeps `message` only as a reference, so the settings are copied out before
// the await and nothing after a suspension reads the message. `client` comes by value for the same
// reason: the frame shares ownership of the connection until the work ends. The other awaited rows
// follow this pattern.
base::Task<void> rowSetNodeSettings(DispatchAreas& areas, const ClientMessage& message, BooksClient client) {
  wire::WireNodeSettingsChange change = message.as<ClientMessage::SetNodeSettings>()->settings;
  auto changing = areas.books.changeSettings(std::move(change), std::move(client));
  co_await changing;
}

base::Task<void> rowCompleteOnboarding(DispatchAreas& areas, const ClientMessage& message,
                                       BooksClient client) {
  std::vector<std::string> steps = message.as<ClientMessage::CompleteOnboarding>()->steps;
  auto completing = areas.books.changeOnboarding(std::move(steps), std::move(client));
  co_await completing;
}

// Shares `changeOnboarding` with the completing row: no value at all means a reset, which is
// distinct from a list of steps that happens to be empty.
base::Task<void> rowResetOnboarding(DispatchAreas& areas, const ClientMessage&, BooksClient client) {
  auto resetting = areas.books.changeOnboarding(std::nullopt, std::move(client));
  co_await resetting;
}

void rowNoticeSeen(DispatchAreas& areas, const ClientMessage& message, const BooksClient& client) {
  // A reference into the message is enough here, as this row runs to its end without suspending.
  const std::string& id = message.as<ClientMessage::NoticeSeen>()->id;
  // A received share's notice is the received desk's; every other id is the notice book's.
  if (areas.received.noticeSeen(id, *client)) return;
  // Reached only when the received desk did not take the id, so one notice is never handled by
  // both desks.
  areas.books.noticeSeen(id, *client);
}

// Muting and unmuting are one call that differs only in its flag, true here and false in the row
// below; the key is copied first, then moved on.
base::Task<void> rowMuteSession(DispatchAreas& areas, const ClientMessage& message, BooksClient client) {
  std::string key = message.as<ClientMessage::MuteSession>()->key;
  auto muting = areas.books.setMuted(std::move(key), true, std::move(client));
  co_await muting;
}

base::Task<void> rowUnmuteSession(DispatchAreas& areas, const ClientMessage& message, BooksClient client) {
  std::string key = message.as<ClientMessage::UnmuteSession>()->key;
  auto unmuting = areas.books.setMuted(std::move(key), false, std::move(client));
  co_await unmuting;
}

void rowCheckUsage(DispatchAreas& areas, const ClientMessage& message, const BooksClient& client) {
  areas.books.checkUsage(message.as<ClientMessage::CheckUsage>()->request, client);
}

void rowCommands(DispatchAreas& areas, const ClientMessage& message, const BooksClient& client) {
  areas.books.sendCommands(message.as<ClientMessage::Commands>()->workspace, *client);
}

// Reads neither the message nor the client: the arguments are fixed, so each such message asks for
// the same refresh.
void rowRefreshUsage(DispatchAreas& areas, const ClientMessage&, const BooksClient&) {
  areas.books.refreshUsage(std::nullopt, 0, {});
}

}  // namespace

// Plain functions go in `now` and coroutines in `awaited`, so a row that starts to await must
// change its slot as well. Each row dereferences `as<...>()` without a check and therefore relies
// on being filed under the very message type it unpacks.
void addBooksRows(DispatchRows& rows) {
  rows[dispatchRow<ClientMessage::GetNodeSettings>].now = rowGetNodeSettings;
  rows[dispatchRow<ClientMessage::SetNodeSettings>].awaited = rowSetNodeSettings;
  rows[dispatchRow<ClientMessage::CompleteOnboarding>].awaited = rowCompleteOnboarding;
  rows[dispatchRow<ClientMessage::ResetOnboarding>].awaited = rowResetOnboarding;
  rows[dispatchRow<ClientMessage::NoticeSeen>].now = rowNoticeSeen;
  rows[dispatchRow<ClientMessage::MuteSession>].awaited = rowMuteSession;
  rows[dispatchRow<ClientMessage::UnmuteSession>].awaited = rowUnmuteSession;
  rows[dispatchRow<ClientMessage::CheckUsage>].now = rowCheckUsage;
  rows[dispatchRow<ClientMessage::RefreshUsage>].now = rowRefreshUsage;
  rows[dispatchRow<ClientMessage::Commands>].now = rowCommands;
}

}  // namespace varnel::kit
