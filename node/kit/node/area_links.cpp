/*
 * Passes each call on to the session hub, the controls or the prompts, provided that area still
 * exists. Every method locks its weak pointer for that one call, which keeps the area alive until
 * the call returns and adds no lasting owner. When the lock fails, lookups give a null pointer,
 * nothing or an empty list, and actions return silently, so a caller is not told that an action
 * was dropped.
 */
#include "node/kit/node/area_links.h"

#include "node/kit/controls/session_controls.h"
#include "node/kit/prompt/session_prompts.h"
#include "node/kit/session/session_hub.h"

namespace varnel::kit {

// ---- the hub as the hook desk reaches it ----

SessionHost* HubForHooks::host(const base::Uuid& sessionID) {
  // The returned pointer is borrowed: the lock ends with this call, so the link does not keep the
  // host alive for the caller.
  auto hub = hub_.lock();
  return hub ? hub->host(sessionID) : nullptr;
}

// Reads the hub's list anew on each call and hands back a value, which stays usable after the hub
// is gone, unlike the pointer from host(). Nothing means either that the hub is gone or that its
// list gave no workspace.
std::optional<core::Workspace> HubForHooks::workspace(const base::Uuid& sessionID) const {
  auto hub = hub_.lock();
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

// This and the actions below return no result, so a caller must not take a return as proof that
// the hub acted.
void HubForHooks::quickenTranscriptWatch(const base::Uuid& sessionID) {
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

// ---- the hub as the chat reaches it ----

SessionHost* HubForChat::host(const base::Uuid& sessionID) {
  auto hub = hub_.lock();
  return hub ? hub->host(sessionID) : nullptr;
}

// Collects the ids into a list of its own, so the caller can go through it while hosts come and
// go. Without a hub the list is empty, the same as with a hub that hosts nothing.
std::vector<base::Uuid> HubForChat::hostedIDs() const {
  std::vector<base::Uuid> ids;
  // The locked pointer lives as long as the if statement, so the hub cannot be destroyed during
  // the loop.
  if (auto hub = hub_.lock())
    for (const auto& [id, host] : hub->hosts()) ids.push_back(id);
  return ids;
}

std::optional<std::string> HubForChat::sessionFolder(const base::Uuid& sessionID) const {
  auto hub = hub_.lock();
  return hub ? hub->sessionFolder(sessionID) : std::nullopt;
}

// ---- the controls' switches ----

void ControlsForHooks::flushSwitches(const base::Uuid& sessionID, base::Date now) {
  // The time comes from the caller and is passed on as given; no clock is read here.
  if (auto controls = controls_.lock()) controls->flushSwitches(sessionID, now);
}

void ControlsForHooks::switchesSaw(const core::StatusLineInfo& status, const base::Uuid& sessionID,
                                   base::Date now) {
  if (auto controls = controls_.lock()) controls->switchesSaw(status, sessionID, now);
}

// ---- the prompts' watch ----

void PromptsForHooks::waitHinted(const base::Uuid& sessionID, std::optional<base::Date> at) {
  // An absent time is passed on as absent, not replaced with the current one.
  if (auto prompts = prompts_.lock()) prompts->waitHinted(sessionID, at);
}

// The questions are taken by value and moved on, so they are not copied again here; if the prompts
// are gone they are simply discarded. The host comes by reference and is not looked up, so the
// caller must keep it alive for the whole call.
void PromptsForHooks::askedOnScreen(SessionHost& host, std::vector<core::UserQuestion> questions,
                                    base::Date now) {
  if (auto prompts = prompts_.lock()) prompts->askedOnScreen(host, std::move(questions), now);
}

void PromptsForHooks::leftToTerminal(SessionHost& host, std::vector<core::UserQuestion> questions,
                                     base::Date now) {
  if (auto prompts = prompts_.lock()) prompts->leftToTerminal(host, std::move(questions), now);
}

void PromptsForHooks::answeredHere(SessionHost& host, base::Date now) {
  if (auto prompts = prompts_.lock()) prompts->answeredHere(host, now);
}

}  // namespace varnel::kit
