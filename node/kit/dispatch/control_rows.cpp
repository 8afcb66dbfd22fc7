// The client rows of the session controls: sending, held texts, send-now, model and effort.
#include "node/kit/dispatch/dispatch_rows.h"
#include "node/kit/client/client_connection.h"
#include "node/kit/controls/session_controls.h"
#include "node/kit/files/file_area.h"

namespace varnel::kit {

namespace {

using wire::ClientMessage;
using ControlClient = std::shared_ptr<ClientConnection>;

ControlRequester controlRequesterOf(const ClientConnection& client) {
  ControlRequester out{client.id(), std::nullopt};
  if (const auto& guest = client.guest()) out.guest = InputSender{guest->account, guest->name};
  return out;
}

base::Task<void> rowSend(DispatchAreas& areas, const ClientMessage& message, ControlClient client) {
  // A guest's text comes cleaned by its admission (GuestPolicy::admit).
  const ClientMessage::Send send = *message.as<ClientMessage::Send>();
  // Files attached by their path are remembered before the text goes, so that they are
  // readable by the time the agent's answer links them; only a client on this PC names this
  // PC's files.
  if (send.files && !send.files->empty() && client->onThisPC()) {
    co_await areas.files.rememberAttachedFiles(*send.files, send.text, send.session);
  }
  areas.controls.send(send.text, send.session, controlRequesterOf(*client));
}

void rowCancelHeld(DispatchAreas& areas, const ClientMessage& message, const ControlClient& client) {
  const auto* cancel = message.as<ClientMessage::CancelHeld>();
  areas.controls.cancelHeld(cancel->id, cancel->session, controlRequesterOf(*client));
}

void rowSendNow(DispatchAreas& areas, const ClientMessage& message, const ControlClient& client) {
  areas.controls.sendNow(message.as<ClientMessage::SendNow>()->session, controlRequesterOf(*client));
}

void rowSetModel(DispatchAreas& areas, const ClientMessage& message, const ControlClient& client) {
  const auto* set = message.as<ClientMessage::SetModel>();
  areas.controls.requestSwitch(SessionControls::Kind::Model, set->model, set->session,
                                controlRequesterOf(*client));
}

void rowSetEffort(DispatchAreas& areas, const ClientMessage& message, const ControlClient& client) {
  const auto* set = message.as<ClientMessage::SetEffort>();
  areas.controls.requestSwitch(SessionControls::Kind::Effort, set->level, set->session,
                                controlRequesterOf(*client));
}

}  // namespace

void addControlRows(DispatchRows& rows) {
  rows[dispatchRow<ClientMessage::Send>].awaited = rowSend;
  rows[dispatchRow<ClientMessage::CancelHeld>].now = rowCancelHeld;
  rows[dispatchRow<ClientMessage::SendNow>].now = rowSendNow;
  rows[dispatchRow<ClientMessage::SetModel>].now = rowSetModel;
  rows[dispatchRow<ClientMessage::SetEffort>].now = rowSetEffort;
}

}  // namespace varnel::kit
