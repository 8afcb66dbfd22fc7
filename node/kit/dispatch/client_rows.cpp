// The rows of the node's own client messages (focus, presence, renaming the node) and of the
// sessions, shells, setup and terminals; and the table of every area's rows.
//
// Rows whose handling belongs to a subsystem the node does not have are absent: such a
// message is ignored without an answer, as a message of an unknown type is.
#include "node/kit/net/control_check.h"
#include <algorithm>
#include <chrono>
#include <array>
#include <cstdlib>
#include <variant>

#include "base/async/blocking.h"
#include "node/kit/client/client_texts.h"
#include "node/kit/dispatch/dispatch_rows.h"
#include "node/kit/books/books_desk.h"
#include "node/kit/memo/memo_editor.h"
#include "node/kit/client/guest_policy.h"
#include "node/kit/client/hello_features.h"
#include "node/kit/client/client_hub.h"
#include "node/kit/publish/chat_delivery.h"
#include "node/kit/client/client_desk.h"
#include "node/kit/publish/client_publisher.h"
#include "node/kit/publish/session_detail.h"
#include "node/kit/client/wire_builders.h"
#include "node/kit/remote/remote_desk.h"
#include "node/wire/vocabulary/connection_texts.h"
#include "node/wire/message/client_message.h"
#include "node/wire/vocabulary/wire_feature.h"

namespace varnel::kit {

using wire::ClientMessage;
using wire::ServerMessage;

namespace {

using ClientPointer = std::shared_ptr<ClientConnection>;


// ---- rows ----

void rowFocus(DispatchAreas& areas, const ClientMessage& message, const ClientPointer& client) {
  const auto* focus = message.as<ClientMessage::Focus>();
  const std::optional<base::Uuid> before = client->focus();
  areas.clients.focus(client, focus->session, focus->have, focus->page);
  // The opener of a session another PC opened here counts who watches it.
  if (before != focus->session) areas.remote.delegatedFocusChanged({before, focus->session});
}

void rowPresence(DispatchAreas& areas, const ClientMessage& message, const ClientPointer& client) {
  const auto* presence = message.as<ClientMessage::Presence>();
  const bool wasActive = client->isActive();
  areas.clients.setPresence(presence->active, presence->attentive, *client);
  if (client->isActive() != wasActive) areas.remote.delegatedFocusChanged({client->focus()});
}

void rowScreenFeatures(DispatchAreas& areas, const ClientMessage& message, const ClientPointer& client) {
  const auto& names = message.as<ClientMessage::ScreenFeatures>()->features;
  const bool hadMemos = client->features().contains(wire::WireFeature::chatMemos);
  client->setFeatures({names.begin(), names.end()});
  // A client that shows memos from now on gets the book of the session it looks at.
  const std::optional<base::Uuid> focus = client->focus();
  if (!hadMemos && focus && !client->guest() &&
      client->features().contains(wire::WireFeature::chatMemos))
    areas.memoEditor.send(*focus, {client});
}

void rowScreenClipboard(DispatchAreas&, const ClientMessage& message, const ClientPointer& client) {
  client->send(ServerMessage::ScreenClipboard{
      .request = message.as<ClientMessage::ScreenClipboard>()->request,
      .error = std::string(ClientText::clipboardRetired)});
}

// Screen capture on Linux needs no operating-system permission: a request from this PC has
// nothing to ask for and gets no answer; any other client is told where it may be granted.
void rowScreenPermission(DispatchAreas&, const ClientMessage&, const ClientPointer& client) {
  if (!client->onThisPC())
    client->send(ServerMessage::Error{.message = std::string(ClientText::screenPermissionHere)});
}

// Linux has no input-source helper program: a request is answered as on a PC without one,
// after the screen setting (which comes first even then).
void rowSwitchInputSource(DispatchAreas& areas, const ClientMessage&, const ClientPointer& client) {
  const std::string_view text =
      areas.books.screenAllowed() ? ClientText::inputSourceHelperMissing : ClientText::screenOff;
  client->send(ServerMessage::Error{.message = std::string(text)});
}

void rowCheckControl(DispatchAreas& areas, const ClientMessage& message, const ClientPointer&) {
  areas.controlCheck.check(message.as<ClientMessage::CheckControl>()->keep);
}

base::Task<void> rowRenameNode(DispatchAreas& areas, const ClientMessage& message, ClientPointer client) {
  std::string name = message.as<ClientMessage::RenameNode>()->name;
  auto renaming = areas.renameNode(std::move(name));
  const DispatchAreas::Rename result = co_await renaming;
  switch (result.outcome) {
    case DispatchAreas::RenameOutcome::Invalid:
      client->send(ServerMessage::Error{std::string(ClientText::badNodeName)});
      break;
    case DispatchAreas::RenameOutcome::SaveFailed:
      client->send(ServerMessage::Error{std::string(ClientText::nodeNameNotSaved) + result.cause});
      break;
    case DispatchAreas::RenameOutcome::Renamed:
      break;  // every client sees the new name with the next state
  }
}

// ---- sessions, shells and setup (the session hub) ----

base::Task<void> rowAddWorkspace(DispatchAreas& areas, const ClientMessage& message, ClientPointer client) {
  const auto* add = message.as<ClientMessage::AddWorkspace>();
  auto adding = areas.sessions.addWorkspace(add->path, add->title);
  std::optional<std::string> refusal = co_await adding;
  if (refusal) client->send(ServerMessage::Error{std::move(*refusal)});
}

void rowRemoveWorkspace(DispatchAreas& areas, const ClientMessage& message, const ClientPointer& client) {
  const auto* remove = message.as<ClientMessage::RemoveWorkspace>();
  std::vector<base::Uuid> sessions;
  for (const core::Workspace& workspace : areas.sessions.list().workspaces)
    if (workspace.id == remove->workspace)
      for (const core::WorkspaceSession& session : workspace.sessions) sessions.push_back(session.id);
  if (!areas.memoEditor.dropForClosing(sessions, remove->discardMemos, *client)) return;
  // The hub closes each session as a closed one goes (its name, hidden mark and mutes).
  areas.sessions.removeWorkspace(remove->workspace);
}

void rowAddSession(DispatchAreas& areas, const ClientMessage& message, const ClientPointer&) {
  const auto* add = message.as<ClientMessage::AddSession>();
  areas.sessions.addSession(add->workspace, add->title);
}

void rowCloseSession(DispatchAreas& areas, const ClientMessage& message, const ClientPointer& client) {
  const auto* close = message.as<ClientMessage::CloseSession>();
  if (!areas.memoEditor.dropForClosing({close->session}, close->discardMemos, *client)) return;
  areas.sessions.closeSession(close->session);
}

void rowRenameSession(DispatchAreas& areas, const ClientMessage& message, const ClientPointer&) {
  const auto* rename = message.as<ClientMessage::RenameSession>();
  areas.sessions.renameSession(rename->session, rename->title);
}

void rowRestartSession(DispatchAreas& areas, const ClientMessage& message, const ClientPointer&) {
  areas.sessions.startClaude(message.as<ClientMessage::RestartSession>()->session);
}

void rowOpenShell(DispatchAreas& areas, const ClientMessage& message, const ClientPointer& client) {
  if (!areas.books.shellsAllowed()) {
    client->send(ServerMessage::Error{std::string(ClientText::shellsOff)});
    return;
  }
  if (auto refusal = areas.sessions.openShell(message.as<ClientMessage::OpenShell>()->workspace))
    client->send(ServerMessage::Error{std::move(*refusal)});
}

void rowOpenMachineShell(DispatchAreas& areas, const ClientMessage&, const ClientPointer& client) {
  // A shell of no workspace is a shell all the same: the owner's "no shells" holds for it.
  if (!areas.books.shellsAllowed()) {
    client->send(ServerMessage::Error{std::string(ClientText::shellsOff)});
    return;
  }
  areas.sessions.openMachineShell();
}

void rowCloseShell(DispatchAreas& areas, const ClientMessage& message, const ClientPointer&) {
  areas.sessions.closeShell(message.as<ClientMessage::CloseShell>()->id);
}

void rowRunSetup(DispatchAreas& areas, const ClientMessage& message, const ClientPointer& client) {
  using Action = SessionHub::SetupAction;
  Action action = Action::Recheck;
  switch (message.as<ClientMessage::RunSetup>()->action) {
    case wire::WireSetupAction::Install: action = Action::Install; break;
    case wire::WireSetupAction::Login: action = Action::Login; break;
    case wire::WireSetupAction::LoginConsole: action = Action::LoginConsole; break;
    case wire::WireSetupAction::Logout: action = Action::Logout; break;
    case wire::WireSetupAction::Recheck: action = Action::Recheck; break;
  }
  if (auto refusal = areas.sessions.runSetup(action))
    client->send(ServerMessage::Error{std::move(*refusal)});
}

// ---- terminals: the same handling as the quick path, for what reached the actor ----

void rowTerminalInput(DispatchAreas& areas, const ClientMessage& message, const ClientPointer& client) {
  areas.clients.receiveQuickly(message, *client);
}

void rowTerminalAttach(DispatchAreas& areas, const ClientMessage& message, const ClientPointer& client) {
  attachTerminal(areas.terminals, message.as<ClientMessage::TerminalAttach>()->session, *client);
}

void rowTerminalDetach(DispatchAreas& areas, const ClientMessage& message, const ClientPointer& client) {
  areas.terminals.detach(message.as<ClientMessage::TerminalDetach>()->session, client->id());
}

}  // namespace

void addClientRows(DispatchRows& rows) {
  rows[dispatchRow<ClientMessage::Focus>].now = rowFocus;
  rows[dispatchRow<ClientMessage::Presence>].now = rowPresence;
  rows[dispatchRow<ClientMessage::ScreenFeatures>].now = rowScreenFeatures;
  rows[dispatchRow<ClientMessage::ScreenClipboard>].now = rowScreenClipboard;
  rows[dispatchRow<ClientMessage::ScreenPermission>].now = rowScreenPermission;
  rows[dispatchRow<ClientMessage::SwitchInputSource>].now = rowSwitchInputSource;
  rows[dispatchRow<ClientMessage::RenameNode>].awaited = rowRenameNode;
  rows[dispatchRow<ClientMessage::CheckControl>].now = rowCheckControl;
}

void addSessionRows(DispatchRows& rows) {
  rows[dispatchRow<ClientMessage::AddWorkspace>].awaited = rowAddWorkspace;
  rows[dispatchRow<ClientMessage::RemoveWorkspace>].now = rowRemoveWorkspace;
  rows[dispatchRow<ClientMessage::AddSession>].now = rowAddSession;
  rows[dispatchRow<ClientMessage::CloseSession>].now = rowCloseSession;
  rows[dispatchRow<ClientMessage::RenameSession>].now = rowRenameSession;
  rows[dispatchRow<ClientMessage::RestartSession>].now = rowRestartSession;
  rows[dispatchRow<ClientMessage::OpenShell>].now = rowOpenShell;
  rows[dispatchRow<ClientMessage::OpenMachineShell>].now = rowOpenMachineShell;
  rows[dispatchRow<ClientMessage::CloseShell>].now = rowCloseShell;
  rows[dispatchRow<ClientMessage::RunSetup>].now = rowRunSetup;
  rows[dispatchRow<ClientMessage::TerminalInput>].now = rowTerminalInput;
  rows[dispatchRow<ClientMessage::TerminalResize>].now = rowTerminalInput;
  rows[dispatchRow<ClientMessage::TerminalAttach>].now = rowTerminalAttach;
  rows[dispatchRow<ClientMessage::TerminalDetach>].now = rowTerminalDetach;
}

DispatchRows dispatchRows() {
  DispatchRows rows{};
  // One call per area; an area the node does not have adds no rows.
  addClientRows(rows);
  addSessionRows(rows);
  addBooksRows(rows);
  addAccountRows(rows);
  addMemoRows(rows);
  addHistoryRows(rows);
  addPolishRows(rows);
  addPowerRows(rows);
  addControlRows(rows);
  addTerminalCardRows(rows);
  addHookRows(rows);
  addChatRows(rows);
  addFileRows(rows);
  addOutsideRows(rows);
  addNetRows(rows);
  addPortRows(rows);
  addRunRows(rows);
  addCopyRows(rows);
  addShareRows(rows);
  addRemoteSessionRows(rows);
  return rows;
}

base::Task<void> dispatchMessage(DispatchAreas& areas, const ClientMessage& message,
                                 std::shared_ptr<ClientConnection> client) {
  static const auto rows = dispatchRows();
  const DispatchRow& row = rows[message.payload().index()];
  if (row.now) row.now(areas, message, client);
  if (row.awaited) {
    auto handled = row.awaited(areas, message, std::move(client));
    co_await handled;
  }
}


}  // namespace varnel::kit
