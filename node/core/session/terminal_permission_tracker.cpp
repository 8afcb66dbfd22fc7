#include "node/core/session/terminal_permission_tracker.h"

#include <algorithm>

namespace varnel::core {

namespace {

// Removes the first entry of that agent; false when there is none.
bool removeFirst(std::vector<std::optional<std::string>>& agents,
                 const std::optional<std::string>& agentID) {
  const auto found = std::find(agents.begin(), agents.end(), agentID);
  if (found == agents.end()) return false;
  agents.erase(found);
  return true;
}

}  // namespace

const TerminalPermissionTracker& TerminalPermissionTracker::empty() {
  static const TerminalPermissionTracker tracker;
  return tracker;
}

std::pair<TerminalPermissionTracker, std::vector<SessionSignal>> TerminalPermissionTracker::signals(
    const HookEnvelope& envelope) const {
  TerminalPermissionTracker next = *this;
  std::vector<SessionSignal> out;
  const HookEvent& event = envelope.event;
  if (event.is<HookEvent::PreToolUse>() || event.is<HookEvent::PostToolUse>() ||
      event.is<HookEvent::PostToolUseFailure>()) {
    // The agent went on: its request was answered at the terminal.
    if (removeFirst(next.pendingAgents, envelope.agentID)) {
      out.emplace_back(SessionSignal::PermissionResolved{});
    }
  } else if (event.is<HookEvent::PermissionRequest>()) {
    next.pendingAgents.push_back(envelope.agentID);
  } else if (event.is<HookEvent::UserPromptSubmit>() && !envelope.agentID) {
    // A new prompt means the main agent's open requests were settled at the
    // terminal; one rejected there ends the turn without any further hook.
    const auto removed = std::erase(next.pendingAgents, std::optional<std::string>());
    out.insert(out.end(), removed, SessionSignal(SessionSignal::PermissionResolved{}));
  } else if (event.is<HookEvent::Stop>() || event.is<HookEvent::StopFailure>()) {
    next.pendingAgents.clear();
  }
  out.emplace_back(SessionSignal::Hook{.event = event});
  return {std::move(next), std::move(out)};
}

std::pair<TerminalPermissionTracker, std::vector<SessionSignal>>
TerminalPermissionTracker::answered(const std::optional<std::string>& agentID) const {
  TerminalPermissionTracker next = *this;
  std::vector<SessionSignal> out;
  if (removeFirst(next.pendingAgents, agentID)) {
    out.emplace_back(SessionSignal::PermissionResolved{});
  }
  return {std::move(next), std::move(out)};
}

}  // namespace varnel::core
