#pragma once
// SessionState: the small state machine that says what one Claude Code session
// is doing: whether its agent process has exited, whether a turn is running or
// has finished, how many permission requests the agent is waiting on, and which
// background tasks outlived the last turn.
//
// Where the signals come from: the agent's hook requests (SessionSignal::Hook,
// after the terminal permission tracker has added its own signals), the node's
// process supervision (exit and start of the agent), the user (viewing a
// finished session, interrupting) and the node's quiet-turn settling in its
// one-second tick. The session core holds the only live state and is the only
// caller of reduce.
//
//   SessionState state = SessionState::initial();
//   state = SessionState::reduce(state, SessionSignal::Hook{HookEvent::UserPromptSubmit{"hi"}});
//   state.display();   // SessionDisplay::Working
//
// Typical life: idle → (prompt or tool hook) working → (Stop) finished → (user
// views it) idle. An exit freezes the state until the next process start.
//
// Thread safety: plain values; reduce is a pure function.

#include <cstdint>
#include <iosfwd>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/one_of.h"
#include "node/core/agent/background_task.h"
#include "node/core/agent/hook_envelope.h"

namespace varnel::core {

// What clients and notices are shown of a session.
struct SessionDisplay : base::OneOf<SessionDisplay> {
  struct AwaitingPermission {
    std::int64_t count = 0;
    bool operator==(const AwaitingPermission&) const = default;
  };
  struct Exited {
    std::int32_t code = 0;
    bool operator==(const Exited&) const = default;
  };
  struct Idle {
    bool operator==(const Idle&) const = default;
  };
  struct Working {
    bool operator==(const Working&) const = default;
  };
  struct Finished {
    bool operator==(const Finished&) const = default;
  };

  using Value = std::variant<AwaitingPermission, Exited, Idle, Working, Finished>;
  Value value;

  SessionDisplay() : value(Idle{}) {}
  template <class Case>
  requires std::is_constructible_v<Value, Case&&> SessionDisplay(Case&& display)
      : value(std::forward<Case>(display)) {}  // NOLINT: a case

  bool operator==(const SessionDisplay&) const = default;
};

// One thing that happened to a session.
struct SessionSignal : base::OneOf<SessionSignal> {
  // A hook request of the agent was applied.
  struct Hook {
    HookEvent event;
    bool operator==(const Hook&) const = default;
  };
  // The agent process exited.
  struct ProcessExited {
    std::int32_t code = 0;
    bool operator==(const ProcessExited&) const = default;
  };
  // A pending permission request was answered, at the node or at the agent's
  // terminal.
  struct PermissionResolved {
    bool operator==(const PermissionResolved&) const = default;
  };
  // The user interrupted the turn.
  struct Interrupted {
    bool operator==(const Interrupted&) const = default;
  };
  // A new agent process was started for the session.
  struct ProcessStarted {
    bool operator==(const ProcessStarted&) const = default;
  };
  // A user looked at the session.
  struct UserViewed {
    bool operator==(const UserViewed&) const = default;
  };
  // The node decided that a working turn has gone quiet and is over.
  struct QuietTurnEnded {
    bool operator==(const QuietTurnEnded&) const = default;
  };

  using Value = std::variant<Hook, ProcessExited, PermissionResolved, Interrupted, ProcessStarted,
                             UserViewed, QuietTurnEnded>;
  Value value;

  template <class Case>
  requires std::is_constructible_v<Value, Case&&> SessionSignal(Case&& signal)
      : value(std::forward<Case>(signal)) {}  // NOLINT: a case

  bool operator==(const SessionSignal&) const = default;
};

struct SessionState {
  struct Phase : base::OneOf<Phase> {
    // The agent process ended with this exit code.
    struct Exited {
      std::int32_t code = 0;
      bool operator==(const Exited&) const = default;
    };
    // A process runs and no turn is in progress (also after an interrupt and for
    // a fresh process).
    struct Idle {
      bool operator==(const Idle&) const = default;
    };
    // A turn is in progress.
    struct Working {
      bool operator==(const Working&) const = default;
    };
    // The last turn ended and the user has not looked at the session since.
    struct Finished {
      bool operator==(const Finished&) const = default;
    };

    using Value = std::variant<Exited, Idle, Working, Finished>;
    Value value;

    Phase() : value(Idle{}) {}
    template <class Case>
    requires std::is_constructible_v<Value, Case&&> Phase(Case&& phase)
        : value(std::forward<Case>(phase)) {}  // NOLINT: a case

    bool operator==(const Phase&) const = default;
  };

  Phase phase{};
  // Permission requests the agent is waiting on; never below 0.
  std::int64_t pendingPermissions = 0;
  // The background tasks the last Stop hook reported, without Claude Code's own
  // housekeeping.
  std::vector<BackgroundTask> background{};

  // Idle, no pending permissions, no background tasks. Built once and shared.
  static const SessionState& initial();

  // The state after one signal. While the phase is Exited only ProcessStarted
  // changes anything (back to the initial state). Pure.
  static SessionState reduce(const SessionState& state, const SessionSignal& signal);

  // True for the hooks that background agents also send (tool and subagent
  // hooks); the session core keeps them from reopening a finished turn.
  static bool isBackgroundWork(const HookEvent& event);

  // Exited wins over everything; then pending permissions; then the phase.
  SessionDisplay display() const;
  std::size_t backgroundTasks() const { return background.size(); }

  bool operator==(const SessionState&) const = default;
};

// Readable forms for test failures and logs: "awaiting 2", "exited 1",
// "working"; a state as "{working, 1 pending, background [shell running b1]}".
std::ostream& operator<<(std::ostream& out, const SessionDisplay& display);
std::ostream& operator<<(std::ostream& out, const SessionState::Phase& phase);
std::ostream& operator<<(std::ostream& out, const SessionState& state);

}  // namespace varnel::core
