#include "node/kit/dispatch/state_parts.h"

#include <chrono>
#include <cstdint>
#include <utility>

#include "node/kit/books/books_desk.h"
#include "node/kit/client/client_desk.h"
#include "node/kit/dispatch/dispatch_rows.h"
#include "node/kit/controls/session_controls.h"
#include "node/kit/gates/share_gates.h"
#include "node/kit/hooks/hook_desk.h"
#include "node/kit/memo/memo_desk.h"
#include "node/kit/outside/external_hub.h"
#include "node/kit/power/power_desk.h"
#include "node/kit/prompt/session_prompts.h"
#include "node/kit/publish/node_state.h"
#include "node/kit/publish/session_detail.h"
#include "node/kit/remote/remote_desk.h"
#include "node/kit/screen/screen_readiness_watch.h"
#include "node/kit/shares/share_desk.h"
#include "platform/instance/node_identity.h"

namespace varnel::kit {

NodeStateParts NodeStateParts::of(const DispatchAreas& areas, const platform::IdentityStore& identity,
                                  base::Clock& clock, MemoDesk& memos, ScreenReadinessWatch& screenReadiness,
                                  ShareGates& gates) {
  return NodeStateParts{.identity = identity,
                        .clock = clock,
                        .sessions = areas.sessions,
                        .controls = areas.controls,
                        .prompts = areas.prompts,
                        .hooks = areas.hooks,
                        .books = areas.books,
                        .memos = memos,
                        .screenReadiness = screenReadiness,
                        .shares = areas.shares,
                        .power = areas.power,
                        .remote = areas.remote,
                        .gates = gates,
                        .outside = areas.outside,
                        .clients = areas.clients};
}

bool NodeStateParts::terminalCardShown(const base::Uuid& sessionID) const {
  return prompts.terminalCard(sessionID) != nullptr;
}

wire::WireState NodeStateParts::state() const {
  wire::WireState state =
      ownerState(identity.current(), sessions, [this](const base::Uuid& id) { return terminalCardShown(id); });
  books.addBooks(state);
  state.power = power.makePower();
  state.screen = screenReadiness.readiness();
  // ---- outside sessions and the hidden keys ----
  state.external = outside.wireExternal();
  state.hidden = outside.hidden();
  // ---- memos: the session list's counts; shares: each session's guests ----
  for (auto& workspace : state.workspaces)
    for (auto& session : workspace.sessions) {
      session.memos = memos.shownCount(session.id);
      session.shares = shares.wireShares(session.id);
      // A share gate waits for the owner as a permission card does.
      if (const auto pending = static_cast<std::int64_t>(gates.pendingShareGates(session.id).size()); pending > 0) {
        if (session.display.state == wire::WireDisplay::State::AwaitingPermission) {
          session.display.count = session.display.count.value_or(0) + pending;
        } else if (session.display.state != wire::WireDisplay::State::Exited) {
          session.display = wire::WireDisplay{.state = wire::WireDisplay::State::AwaitingPermission, .count = pending};
        }
      }
    }
  return state;
}

std::optional<wire::WireSessionDetail> NodeStateParts::detail(const base::Uuid& sessionID) const {
  SessionHost* host = sessions.host(sessionID);
  if (!host) return std::nullopt;
  DetailFolders folders{.workspace = std::nullopt, .agent = sessions.sessionFolder(sessionID)};
  if (auto workspace = sessions.list().workspace(sessionID)) folders.workspace = workspace->folderPath;
  const DetailParts parts{.planTexts = hooks.planTexts(sessionID),
                          .notice = hooks.notice(sessionID),
                          .turnStartedAt = hooks.turnStartedAt(sessionID),
                          .switchCard = controls.switchCard(sessionID),
                          .screen = {.terminalCard = prompts.terminalCard(sessionID),
                                     .exitReason = prompts.exitReason(sessionID),
                                     .trustStuck = prompts.trustStuck(sessionID)}};
  const base::Date now = clock.wallDate();
  wire::WireSessionDetail detail = sessionDetail(*host, folders, controls, parts, now);
  // ---- cross-machine tools: the approvals the session's agent waits for ----
  for (wire::WirePermission& card : remote.remoteApprovalCards(sessionID)) detail.permissions.push_back(std::move(card));
  // ---- share gates: the cross-PC calls of a writer-shared session that wait for the owner ----
  for (wire::WirePermission& card : gates.shareGateCards(sessionID)) detail.permissions.push_back(std::move(card));
  // ---- the sessions its agent opened on other PCs; for a session another PC opened
  // here, how many people watch it (the opener's own node never counts) ----
  detail.remoteChildren = remote.remoteChildren(sessionID);
  if (auto entry = sessions.list().session(sessionID); entry && entry->openedBy) {
    std::int64_t viewers = 0;
    for (const auto& [id, client] : clients.clients().all())
      if (client->focus() == sessionID && client->isActive() && !client->followsRemote()) ++viewers;
    detail.viewers = viewers;
  }
  return detail;
}

}  // namespace varnel::kit
