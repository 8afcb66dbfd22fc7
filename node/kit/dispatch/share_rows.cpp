// "share.add", "share.role", "share.remove", "share.leave": the owner's changes of a
// session's guests and a guest leaving, handed to the share desk in the client's order.
#include "node/kit/client/client_connection.h"
#include "node/kit/dispatch/dispatch_rows.h"
#include "node/kit/shares/share_desk.h"
#include "node/wire/message/client_message.h"
#include "node/wire/message/server_message.h"

namespace varnel::kit {

using wire::ClientMessage;

namespace {

base::Task<void> rowAddShare(DispatchAreas& areas, const ClientMessage& message,
                             std::shared_ptr<ClientConnection> client) {
  const auto* add = message.as<ClientMessage::AddShare>();
  auto adding = areas.shares.addShare(add->session, add->email, add->role, std::move(client));
  co_await adding;
}

base::Task<void> rowSetShareRole(DispatchAreas& areas, const ClientMessage& message,
                                 std::shared_ptr<ClientConnection> client) {
  const auto* change = message.as<ClientMessage::SetShareRole>();
  // Only the owner changes roles.
  if (client->guest()) {
    client->send(wire::ServerMessage{wire::ServerMessage::Error{.message = std::string(ShareDesk::kGuestRefused)}});
    co_return;
  }
  auto changing = areas.shares.changeRole(change->session, change->account, change->role);
  co_await changing;
}

base::Task<void> rowRemoveShare(DispatchAreas& areas, const ClientMessage& message,
                                std::shared_ptr<ClientConnection> client) {
  const auto* remove = message.as<ClientMessage::RemoveShare>();
  auto removing = areas.shares.removeShare(remove->session, remove->account, std::move(client));
  co_await removing;
}

base::Task<void> rowLeaveShare(DispatchAreas& areas, const ClientMessage& message,
                               std::shared_ptr<ClientConnection> client) {
  const auto* leave = message.as<ClientMessage::LeaveShare>();
  auto leaving = areas.shares.leaveShare(leave->session, std::move(client));
  co_await leaving;
}

}  // namespace

void addShareRows(DispatchRows& rows) {
  rows[dispatchRow<ClientMessage::AddShare>].awaited = rowAddShare;
  rows[dispatchRow<ClientMessage::SetShareRole>].awaited = rowSetShareRole;
  rows[dispatchRow<ClientMessage::RemoveShare>].awaited = rowRemoveShare;
  rows[dispatchRow<ClientMessage::LeaveShare>].awaited = rowLeaveShare;
}

}  // namespace varnel::kit
