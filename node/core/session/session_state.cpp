/*
 * Computes the next session state from the current one and a single signal, and derives from a
 * state the value shown to clients and its log text. reduce settles the exited phase first, then
 * dispatches on the signal type; hook signals go on to apply, which picks a new state by hook
 * type. display ranks exit, pending count and phase into one value. Inputs are left untouched, so
 * a signal takes effect only once the caller stores the returned state.
 */
#include "node/core/session/session_state.h"
#include "base/overloaded.h"

#include <algorithm>
#include <iterator>
#include <ostream>

namespace varnel::core {
namespace {

// Empties the background list, because it describes the last Stop and a new turn makes it stale.
// The pending count is passed through, since a tool hook answers no permission request: 2 pending
// stay 2.
SessionState working(std::int64_t pendingPermissions) {
  return SessionState{.phase = SessionState::Phase::Working{},
                      .pendingPermissions = pendingPermissions,
                      .background = {}};
}

// The hook table; applies only outside Exited.
SessionState apply(const HookEvent& event, const SessionState& state) {
  using E = HookEvent;
  // A typed lambda beats the generic one for its own event type. A new event type therefore
  // compiles without an entry here and leaves the state unchanged.
  return std::visit(
      base::Overloaded{
          [&](const E::UserPromptSubmit&) { return working(state.pendingPermissions); },
          [&](const E::PreToolUse&) { return working(state.pendingPermissions); },
          [&](const E::PostToolUse&) { return working(state.pendingPermissions); },
          [&](const E::PostToolUseFailure&) { return working(state.pendingPermissions); },
          [&](const E::SubagentStart&) { return working(state.pendingPermissions); },
          [&](const E::SubagentStop&) { return working(state.pendingPermissions); },
          [&](const E::PermissionRequest&) { return working(state.pendingPermissions + 1); },
          [&](const E::Stop& stop) {
            // Requests still pending are dropped with the turn; otherwise display would go on
            // showing AwaitingPermission instead of Finished.
            SessionState next{.phase = SessionState::Phase::Finished{},
                              .pendingPermissions = 0,
                              .background = {}};
            std::copy_if(stop.backgroundTasks.begin(), stop.backgroundTasks.end(),
                         std::back_inserter(next.background), [](const BackgroundTask& task) {
                           return !task.isClaudeCodeHousekeeping();
                         });
            return next;
          },
          [&](const E::StopFailure&) {
            return SessionState{.phase = SessionState::Phase::Finished{},
                                .pendingPermissions = 0,
                                .background = {}};
          },
          // SessionStart, Notification, Other, PreCompact, PostCompact and
          // SessionEnd say nothing about the turn.
          [&](const auto&) { return state; },
      },
      event.value);
}

}  // namespace

const SessionState& SessionState::initial() {
  // Built on the first call, so static initializers in other translation units can already use it.
  static const SessionState shared{};
  return shared;
}

SessionState SessionState::reduce(const SessionState& state, const SessionSignal& signal) {
  using S = SessionSignal;
  // Must come before the dispatch: apply does not look at the phase, so a late tool hook would
  // turn an exited session back into Working. A second exit is ignored too, so the first exit code
  // stands.
  if (state.phase.is<Phase::Exited>()) {
    if (signal.is<S::ProcessStarted>()) return initial();
    return state;
  }
  // There is no generic lambda here, so a new signal type does not compile until it gets its own
  // case.
  return std::visit(
      base::Overloaded{
          [&](const S::Hook& hook) { return apply(hook.event, state); },
          [&](const S::ProcessExited& exited) {
            return SessionState{.phase = Phase::Exited{.code = exited.code},
                                .pendingPermissions = 0,
                                .background = {}};
          },
          [&](const S::PermissionResolved&) {
            SessionState next = state;
            // An answer may arrive after Stop has reset the count. Without the clamp 0 would
            // become -1, and the next request would bring it to 0 and stay hidden from display.
            next.pendingPermissions = std::max<std::int64_t>(0, state.pendingPermissions - 1);
            return next;
          },
          [&](const S::Interrupted&) { return initial(); },
          [&](const S::ProcessStarted&) { return initial(); },
          [&](const S::UserViewed&) {
            if (!state.phase.is<Phase::Finished>()) return state;
            // Only the phase changes; pending requests and background tasks outlive the viewing.
            SessionState next = state;
            next.phase = Phase::Idle{};
            return next;
          },
          [&](const S::QuietTurnEnded&) {
            // A quiet end that arrives after Stop must not wipe the background list Stop has just
            // stored.
            if (!state.phase.is<Phase::Working>()) return state;
            return SessionState{
                .phase = Phase::Finished{}, .pendingPermissions = 0, .background = {}};
          },
      },
      signal.value);
}

// reduce does not consult this: given one of these hooks it reopens a finished turn, so a caller
// that wants the turn kept closed has to check first.
bool SessionState::isBackgroundWork(const HookEvent& event) {
  return event.is<HookEvent::PreToolUse>() || event.is<HookEvent::PostToolUse>() ||
         event.is<HookEvent::PostToolUseFailure>() || event.is<HookEvent::SubagentStart>() ||
         event.is<HookEvent::SubagentStop>();
}

SessionDisplay SessionState::display() const {
  if (const auto* exited = phase.as<Phase::Exited>()) {
    return SessionDisplay::Exited{.code = exited->code};
  }
  if (pendingPermissions > 0)
    return SessionDisplay::AwaitingPermission{.count = pendingPermissions};
  // Each lambda spells out its return type because std::visit needs the same type from all of
  // them. The visitor must also accept Exited, although that phase has returned above.
  return std::visit(
      base::Overloaded{
          [](const Phase::Idle&) -> SessionDisplay { return SessionDisplay::Idle{}; },
          [](const Phase::Working&) -> SessionDisplay { return SessionDisplay::Working{}; },
          [](const Phase::Finished&) -> SessionDisplay { return SessionDisplay::Finished{}; },
          [](const Phase::Exited& exited) -> SessionDisplay {
            return SessionDisplay::Exited{.code = exited.code};
          },
      },
      phase.value);
}

std::ostream& operator<<(std::ostream& out, const SessionDisplay& display) {
  using D = SessionDisplay;
  std::visit(base::Overloaded{
                 [&](const D::AwaitingPermission& waiting) { out << "awaiting " << waiting.count; },
                 [&](const D::Exited& exited) { out << "exited " << exited.code; },
                 [&](const D::Idle&) { out << "idle"; },
                 [&](const D::Working&) { out << "working"; },
                 [&](const D::Finished&) { out << "finished"; },
             },
             display.value);
  return out;
}

std::ostream& operator<<(std::ostream& out, const SessionState::Phase& phase) {
  using P = SessionState::Phase;
  std::visit(base::Overloaded{
                 [&](const P::Exited& exited) { out << "exited " << exited.code; },
                 [&](const P::Idle&) { out << "idle"; },
                 [&](const P::Working&) { out << "working"; },
                 [&](const P::Finished&) { out << "finished"; },
             },
             phase.value);
  return out;
}

std::ostream& operator<<(std::ostream& out, const SessionState& state) {
  out << '{' << state.phase << ", " << state.pendingPermissions << " pending";
  if (!state.background.empty()) {
    out << ", background [";
    for (std::size_t i = 0; i < state.background.size(); ++i) {
      out << (i > 0 ? "; " : "") << state.background[i].logLine();
    }
    out << ']';
  }
  return out << '}';
}

}  // namespace varnel::core
