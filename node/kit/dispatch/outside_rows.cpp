// "session.hide", "session.show", "external.open", "external.rename", "external.resume",
// "external.takeover", "external.takeover.cancel": handed to the outside sessions' hub.
#include "node/kit/dispatch/dispatch_rows.h"
#include "node/kit/outside/external_hub.h"
#include "node/wire/message/client_message.h"

namespace varnel::kit {

using wire::ClientMessage;

namespace {

void rowHide(DispatchAreas& areas, const ClientMessage& message,
             const std::shared_ptr<ClientConnection>& client) {
  areas.outside.setHidden(message.as<ClientMessage::HideSession>()->key, true, *client);
}

void rowShow(DispatchAreas& areas, const ClientMessage& message,
             const std::shared_ptr<ClientConnection>& client) {
  areas.outside.setHidden(message.as<ClientMessage::ShowSession>()->key, false, *client);
}

void rowOpen(DispatchAreas& areas, const ClientMessage& message,
             const std::shared_ptr<ClientConnection>& client) {
  areas.outside.open(message.as<ClientMessage::OpenExternal>()->id, client);
}

void rowRename(DispatchAreas& areas, const ClientMessage& message,
               const std::shared_ptr<ClientConnection>& client) {
  const auto* rename = message.as<ClientMessage::RenameExternal>();
  areas.outside.rename(rename->id, rename->title, *client);
}

base::Task<void> rowResume(DispatchAreas& areas, const ClientMessage& message,
                           std::shared_ptr<ClientConnection> client) {
  const base::Uuid id = message.as<ClientMessage::ResumeExternal>()->id;
  auto resuming = areas.outside.resume(id);
  const ExternalHub::Resume resumed = co_await resuming;
  client->send(ExternalHub::answerOf(id, resumed, false));
}

void rowTakeover(DispatchAreas& areas, const ClientMessage& message,
                 const std::shared_ptr<ClientConnection>& client) {
  const auto* takeover = message.as<ClientMessage::TakeoverExternal>();
  areas.outside.takeover(takeover->id, takeover->whenIdle, *client);
}

void rowCancelTakeover(DispatchAreas& areas, const ClientMessage& message,
                       const std::shared_ptr<ClientConnection>& client) {
  areas.outside.cancelTakeover(message.as<ClientMessage::CancelTakeover>()->id, *client);
}

}  // namespace

void addOutsideRows(DispatchRows& rows) {
  rows[dispatchRow<ClientMessage::HideSession>].now = rowHide;
  rows[dispatchRow<ClientMessage::ShowSession>].now = rowShow;
  rows[dispatchRow<ClientMessage::OpenExternal>].now = rowOpen;
  rows[dispatchRow<ClientMessage::RenameExternal>].now = rowRename;
  rows[dispatchRow<ClientMessage::ResumeExternal>].awaited = rowResume;
  rows[dispatchRow<ClientMessage::TakeoverExternal>].now = rowTakeover;
  rows[dispatchRow<ClientMessage::CancelTakeover>].now = rowCancelTakeover;
}

}  // namespace varnel::kit
