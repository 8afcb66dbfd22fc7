#pragma once
// TerminalPermissionTracker: the permission requests a Claude Code session has
// open at its terminal, so that the ones the user answers there (where no hook
// reports the answer) still count down the session's pending permissions.
//
// Claude Code asks through a PermissionRequest hook and waits. When the user
// answers at the agent's terminal instead of the node's card, the asking agent
// simply goes on, and its next tool hook is the first sign of the answer: the
// tracker turns that hook into PermissionResolved before the hook itself. A
// request the node answered is taken out with answered(), so it is not counted
// down a second time by the agent's next tool hook.
//
//   auto [tracker, signals] = TerminalPermissionTracker::empty().signals(permissionRequest);
//   // signals: {Hook}; tracker.pendingAgents: {nullopt} (the main agent)
//   std::tie(tracker, signals) = tracker.signals(preToolUseOfTheMainAgent);
//   // signals: {PermissionResolved, Hook}; tracker empty again
//
// Thread safety: a plain value; the functions are pure.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "node/core/agent/hook_envelope.h"
#include "node/core/session/session_state.h"

namespace varnel::core {

struct TerminalPermissionTracker {
  // One entry per open request, in order of arrival: the asking subagent's id,
  // or nothing for the main agent. An agent may appear more than once.
  std::vector<std::optional<std::string>> pendingAgents{};

  // No entries. Built once and shared.
  static const TerminalPermissionTracker& empty();

  // The tracker after the hook request and the signals to apply for it, in
  // order: always the hook's own signal, preceded by PermissionResolved when a
  // tool hook comes from an agent with a request open, and by one
  // PermissionResolved for each open request of the main agent when the main
  // agent takes a new prompt (a request rejected at the terminal ends the turn
  // with no hook at all).
  std::pair<TerminalPermissionTracker, std::vector<SessionSignal>> signals(
      const HookEnvelope& envelope) const;
  // The node answered a request of that agent (nothing: the main agent): its
  // entry removed and PermissionResolved; no signals when it had none open.
  std::pair<TerminalPermissionTracker, std::vector<SessionSignal>> answered(
      const std::optional<std::string>& agentID) const;

  bool operator==(const TerminalPermissionTracker&) const = default;
};

}  // namespace varnel::core
