/*
 * Forwards each call of the hook desk to the sessions hub. A method locks the weak pointer first;
 * the strong reference it gets keeps the hub alive until the forwarded call is done and ends on
 * return, so nothing here prolongs the hub's life between calls.
 */
#include "node/kit/hooks/hub_for_hooks.h"

#include "node/kit/session/session_hub.h"

namespace varnel::kit {

// ---- the hub as the hook desk reaches it ----

SessionHost* HubForHooks::host(const base::Uuid& sessionID) {
  // The pointer handed back carries no ownership, and the lock ends with this call.
  auto hub = hub_.lock();
  return hub ? hub->host(sessionID) : nullptr;
}

std::optional<core::Workspace> HubForHooks::workspace(const base::Uuid& sessionID) const {
  auto hub = hub_.lock();
  // Workspaces and session entries are looked up in the hub's list, not on the hub itself.
  return hub ? hub->list().workspace(sessionID) : std::nullopt;
}

std::optional<core::WorkspaceSession> HubForHooks::entry(const base::Uuid& sessionID) const {
  auto hub = hub_.lock();
  return hub ? hub->list().session(sessionID) : std::nullopt;
}

std::optional<std::string> HubForHooks::sessionFolder(const base::Uuid& sessionID) const {
  auto hub = hub_.lock();
  return hub ? hub->sessionFolder(sessionID) : std::nullopt;
}

void HubForHooks::quickenTranscriptWatch(const base::Uuid& sessionID) {
  // The reference lives through the whole statement: a hub released during the call is destroyed
  // only afterwards.
  if (auto hub = hub_.lock()) hub->quickenTranscriptWatch(sessionID);
}

void HubForHooks::follow(const base::Uuid& sessionID, const std::string& path) {
  if (auto hub = hub_.lock()) hub->follow(sessionID, path);
}

void HubForHooks::readTranscriptNow(const base::Uuid& sessionID) {
  if (auto hub = hub_.lock()) hub->readTranscriptNow(sessionID);
}

void HubForHooks::awaitTurnReply(const base::Uuid& sessionID) {
  if (auto hub = hub_.lock()) hub->awaitTurnReply(sessionID);
}

void HubForHooks::adoptClaudeSession(const base::Uuid& sessionID, const base::Uuid& claudeID) {
  if (auto hub = hub_.lock()) hub->adoptClaudeSession(sessionID, claudeID);
}

void HubForHooks::refreshBranch(const core::Workspace& workspace) {
  if (auto hub = hub_.lock()) hub->refreshBranch(workspace);
}

void HubForHooks::retitleFromAgent(const base::Uuid& sessionID, const std::string& name) {
  if (auto hub = hub_.lock()) hub->retitleFromAgent(sessionID, name);
}

}  // namespace varnel::kit
