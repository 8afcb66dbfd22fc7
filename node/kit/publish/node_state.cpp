/*
 * Turns the node's live session data into the wire records the owner receives. ownerState walks
 * the workspaces, pairs each stored session with its host if one exists, and hands both to
 * wireSession, which mixes the stored facts with the host's running state. Display, setup and
 * shells go through small converters. It only reads the hub and builds a new value on each call,
 * so two results can be compared to see whether anything changed.
 */
#include "node/kit/publish/node_state.h"

#include "node/core/chat/message_preview.h"
#include "node/core/workspace/attachment_reference.h"
#include "node/kit/controls/session_controls.h"
#include "platform/instance/node_info.h"

namespace varnel::kit {

using wire::WireDisplay;

namespace {

std::vector<wire::WireShell> wireShellsIn(const SessionHub& sessions,
                                          const std::optional<base::Uuid>& workspace) {
  std::vector<wire::WireShell> out;
  // An empty `workspace` selects the shells that belong to none, which is how ownerState fills the
  // node-level list.
  for (const TerminalHost& shell : sessions.shells())
    if (shell.workspaceID == workspace) out.push_back({.id = shell.id, .title = shell.title});
  return out;
}

// No shells is sent as an absent field, not an empty list, so the two never appear as different
// states.
std::optional<std::vector<wire::WireShell>> presentShells(std::vector<wire::WireShell> shells) {
  if (shells.empty()) return std::nullopt;
  return shells;
}

wire::WireState::Setup wireSetup(core::ClaudeSetup setup) {
  switch (setup) {
    case core::ClaudeSetup::Ready: return wire::WireState::Setup::Ready;
    case core::ClaudeSetup::NotInstalled: return wire::WireState::Setup::NotInstalled;
    case core::ClaudeSetup::NotLoggedIn: return wire::WireState::Setup::NotLoggedIn;
    // Leaves the switch for the return below, which also answers for a value outside the enum.
    // Without a default label, compilers can warn when a new enumerator is not handled.
    case core::ClaudeSetup::Checking: break;
  }
  return wire::WireState::Setup::Checking;
}

}  // namespace

WireDisplay wireDisplay(const core::SessionDisplay& display) {
  using D = core::SessionDisplay;
  if (const auto* awaiting = display.as<D::AwaitingPermission>())
    return {.state = WireDisplay::State::AwaitingPermission, .count = awaiting->count};
  if (const auto* exited = display.as<D::Exited>())
    return {.state = WireDisplay::State::Exited, .code = exited->code};
  if (display.is<D::Working>()) return {.state = WireDisplay::State::Working};
  if (display.is<D::Finished>()) return {.state = WireDisplay::State::Finished};
  // Any display not matched above is reported as Idle, so a new kind needs its own branch here.
  return {.state = WireDisplay::State::Idle};
}

wire::WireSession wireSession(const core::WorkspaceSession& session, const SessionHost* host,
                              bool cardShown) {
  // A session without a host reads from this one shared, never changed core, so the code below
  // needs no null check for core values. It is static because `core` is a reference and must not
  // outlive its target.
  static const core::SessionCore fresh;
  const core::SessionCore& core = host ? host->core() : fresh;
  const core::SessionState& state = core.state();
  wire::WireSession out;
  out.id = session.id;
  // The first prompt as the user wrote it: the attachment references it carried to the
  // agent are no part of a title.
  std::optional<std::string> firstPrompt;
  if (auto text = core.chat().firstUserText()) firstPrompt = core::AttachmentReference::split(*text).text;
  out.title = session.displayTitle(firstPrompt);
  core::SessionDisplay display = state.display();
  // A question or dialog open on the agent's screen waits for the user as a hook's card does.
  if (host && cardShown) {
    // Adds the card to those already waiting: two pending permissions become three, while a
    // Working session becomes AwaitingPermission with count 1. An exited session stays exited.
    // Only the local copy changes, not the host's state.
    if (auto* awaiting = display.as<core::SessionDisplay::AwaitingPermission>())
      ++awaiting->count;
    else if (!display.is<core::SessionDisplay::Exited>())
      display = core::SessionDisplay::AwaitingPermission{1};
  }
  out.display = wireDisplay(display);
  // The core's last message wins; the chat's last assistant text is used only when there is none.
  out.lastMessage = core::MessagePreview::line(
      core.lastMessage() ? std::optional<std::string_view>(*core.lastMessage())
                         : std::optional<std::string_view>(core.chat().lastAssistantText()),
      200);
  out.runningAgents = core.agents().runningCount();
  const bool running = host && host->terminal() && host->terminal()->running();
  // True only between the terminal's start and the first sign of life: a status, a launch error, a
  // phase other than Idle or a pending permission each end it. The shown card is not considered,
  // so a session can be starting and awaiting at once.
  out.starting = running && !core.status() && !core.launchError() &&
                 state.phase.is<core::SessionState::Phase::Idle>() && state.pendingPermissions == 0;
  out.launchError = core.launchError();
  out.model = session.model;
  out.effort = session.effort;
  // A session another PC opened shows who opened it.
  if (const auto& by = session.openedBy)
    out.openedBy = wire::WireOpenedBy{.node = by->node, .machineName = by->machineName, .session = by->session,
                                      .sessionTitle = by->sessionTitle, .at = by->at};
  // Without a host the pending switches stay unset, while the background lists below are asked for
  // with a null host too.
  if (host) {
    out.pendingModel = host->switches().value(core::SessionSwitches::Kind::Model);
    out.pendingEffort = host->switches().value(core::SessionSwitches::Kind::Effort);
  }
  out.background = SessionControls::backgroundTasks(host);
  out.backgroundAgents = SessionControls::backgroundAgents(host);
  return out;
}

// `cardShown` may be an empty function. It is tested before each call, since calling an empty
// std::function throws, and then no session counts as having a card.
wire::WireState ownerState(const platform::NodeIdentity& identity, const SessionHub& sessions,
                           const std::function<bool(const base::Uuid&)>& cardShown) {
  wire::WireState state;
  state.nodeID = identity.id;
  state.nodeName = identity.name;
  state.os = std::string(platform::NodeInfo::os);
  state.setup = wireSetup(sessions.setup());
  state.claudeVersion = sessions.claudeVersion();
  if (const auto& auth = sessions.auth()) state.account = auth->email;
  for (const core::Workspace& workspace : sessions.list().workspaces) {
    wire::WireWorkspace out{.id = workspace.id, .name = workspace.name,
                            .folderPath = workspace.folderPath};
    // A workspace with no entry in the branch map keeps its branch unset.
    if (auto branch = sessions.branches().find(workspace.id); branch != sessions.branches().end())
      out.branch = branch->second;
    for (const core::WorkspaceSession& session : workspace.sessions) {
      auto host = sessions.hosts().find(session.id);
      out.sessions.push_back(
          wireSession(session, host == sessions.hosts().end() ? nullptr : host->second.get(),
                      cardShown && cardShown(session.id)));
    }
    out.shells = presentShells(wireShellsIn(sessions, workspace.id));
    state.workspaces.push_back(std::move(out));
  }
  if (const auto& setup = sessions.setupTerminal()) state.setupTerminal = setup->id;
  // Shells outside any workspace go here; those inside one were listed with it above.
  state.shells = presentShells(wireShellsIn(sessions, std::nullopt));
  return state;
}

}  // namespace varnel::kit
