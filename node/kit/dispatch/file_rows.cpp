// The client rows of the file area: folder listings and pulls of files into a session.
#include "node/kit/client/client_connection.h"
#include "node/kit/dispatch/dispatch_rows.h"
#include "node/kit/files/file_area.h"

namespace varnel::kit {

namespace {

using wire::ClientMessage;
using FileClient = std::shared_ptr<ClientConnection>;

// Answers reach the client from any thread: its send queues.
FileArea::Reply fileReplyTo(const FileClient& client) {
  return [client](const wire::ServerMessage& message) { client->send(message); };
}

void rowListFiles(DispatchAreas& areas, const ClientMessage& message, const FileClient& client) {
  const auto* list = message.as<ClientMessage::ListFiles>();
  areas.files.list(list->request, list->path, client->id(), fileReplyTo(client));
}

void rowAttachFromMachine(DispatchAreas& areas, const ClientMessage& message, const FileClient& client) {
  areas.files.attachFromMachine(*message.as<ClientMessage::AttachFromMachine>(), client->id(), fileReplyTo(client));
}

void rowConfirmAttach(DispatchAreas& areas, const ClientMessage& message, const FileClient& client) {
  areas.files.confirm(message.as<ClientMessage::ConfirmAttach>()->request, client->id());
}

void rowCancelAttach(DispatchAreas& areas, const ClientMessage& message, const FileClient& client) {
  areas.files.cancel(message.as<ClientMessage::CancelAttach>()->request, client->id());
}

}  // namespace

void addFileRows(DispatchRows& rows) {
  rows[dispatchRow<ClientMessage::ListFiles>].now = rowListFiles;
  rows[dispatchRow<ClientMessage::AttachFromMachine>].now = rowAttachFromMachine;
  rows[dispatchRow<ClientMessage::ConfirmAttach>].now = rowConfirmAttach;
  rows[dispatchRow<ClientMessage::CancelAttach>].now = rowCancelAttach;
}

}  // namespace varnel::kit
