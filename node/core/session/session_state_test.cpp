/*
 * Checks the session state machine through its public functions: single transitions, the display
 * ranking, the classification of background hooks, one whole turn with a subagent, and the printed
 * forms. Most tests are tables of input and expected value, run in a loop that tags each failure
 * with its row. The tables share a few constant states, built once at namespace scope and passed
 * to reduce by const reference, so no row can affect another. The subagent test instead feeds each
 * result into the next call.
 */
#include "node/core/session/session_state.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace varnel::core {
namespace VARNEL_UNITY_ID {

using Phase = SessionState::Phase;
using Signal = SessionSignal;

// Stop keeps only the first of these three tasks; the other two count as housekeeping. The shell
// task sets no status, which is why its printed form has a question mark in that place.
const BackgroundTask kShell{.id = "b1", .type = "shell", .command = "npm run dev"};
const BackgroundTask kDream{.id = "d1", .type = "dream"};
const BackgroundTask kArtifactWatch{.type = "monitor", .description = "presence on artifact x"};

// The defaults mean nothing pending and no tasks, so an expected value written with a phase alone
// also asserts that both were cleared.
SessionState state(Phase phase, std::int64_t pending = 0,
                   std::vector<BackgroundTask> background = {}) {
  return {.phase = phase, .pendingPermissions = pending, .background = std::move(background)};
}

// Wraps an event the way reduce receives it; the returned Hook converts to a Signal through the
// converting constructor.
Signal hook(HookEvent event) { return Signal::Hook{.event = std::move(event)}; }

const SessionState kInitial = SessionState::initial();
const SessionState kIdle = state(Phase::Idle{});
// Built by hand, because reduce empties the list whenever it enters Working. With both a count and
// a task set, a row shows which of the two a signal keeps: a tool hook keeps the 2 and drops the
// task, while resolving a permission gives 1 and keeps the task.
const SessionState kWorking = state(Phase::Working{}, 2, {kShell});
const SessionState kFinished = state(Phase::Finished{}, 0, {kShell});
// The code differs from the 2 in the repeated exit row, so that row would fail if a later exit
// replaced the first.
const SessionState kExited = state(Phase::Exited{.code = 1});

TEST(SessionState, InitialIsIdleAndEmpty) {
  EXPECT_EQ(kInitial, kIdle);
  // Compares addresses: repeated calls must return the same object, not merely equal ones.
  EXPECT_EQ(&SessionState::initial(), &SessionState::initial());
}

// Each row is one call of reduce. The comparison covers phase, pending count and background list
// together, so a side effect on a field the row is not about fails as well.
TEST(SessionState, Reduce) {
  struct Case {
    const char* name;
    SessionState from;
    Signal signal;
    SessionState expected;
  };
  // Starting states are picked so that a wrong result differs from the right one. A permission
  // request takes kWorking from 2 to 3 and kFinished from 0 to 1, and the latter also loses its
  // task. Viewing starts from a finished state with 1 pending and a task, which shows that only
  // the phase moves to Idle. The quiet end while finished expects the task to survive, unlike the
  // same signal during a working turn.
  const Case cases[] = {
      // Exited holds until a new process starts.
      {"exited ignores a prompt", kExited, hook(HookEvent::UserPromptSubmit{.prompt = "hi"}),
       kExited},
      {"exited ignores a permission request", kExited,
       hook(HookEvent::PermissionRequest{.toolName = "Bash"}), kExited},
      {"exited ignores resolving", kExited, Signal::PermissionResolved{}, kExited},
      {"exited ignores interrupt", kExited, Signal::Interrupted{}, kExited},
      {"exited ignores viewing", kExited, Signal::UserViewed{}, kExited},
      {"exited ignores quiet end", kExited, Signal::QuietTurnEnded{}, kExited},
      {"exited ignores another exit", kExited, Signal::ProcessExited{.code = 2}, kExited},
      {"exited restarts", kExited, Signal::ProcessStarted{}, kInitial},

      // Foreground work starts a turn and clears the background list.
      {"prompt starts a turn", kIdle, hook(HookEvent::UserPromptSubmit{.prompt = "hi"}),
       state(Phase::Working{})},
      {"tool hook reopens a finished turn", kFinished,
       hook(HookEvent::PreToolUse{.call = {.name = "Bash"}}), state(Phase::Working{})},
      {"tool hook keeps the pending count", kWorking,
       hook(HookEvent::PostToolUse{.call = {.name = "Bash"}}), state(Phase::Working{}, 2)},
      {"failed tool", kFinished, hook(HookEvent::PostToolUseFailure{.call = {.name = "Bash"}}),
       state(Phase::Working{})},
      {"subagent start", kFinished,
       hook(HookEvent::SubagentStart{.agentID = "a", .agentType = "t"}), state(Phase::Working{})},
      {"subagent stop", kIdle, hook(HookEvent::SubagentStop{.agentID = "a", .agentType = "t"}),
       state(Phase::Working{})},
      {"permission request counts", kWorking,
       hook(HookEvent::PermissionRequest{.toolName = "Bash"}), state(Phase::Working{}, 3)},
      {"permission request from finished", kFinished,
       hook(HookEvent::PermissionRequest{.toolName = "Bash"}), state(Phase::Working{}, 1)},

      // Stop ends the turn and keeps the user's background tasks.
      {"stop keeps the user's tasks", kWorking,
       hook(HookEvent::Stop{.backgroundTasks = {kDream, kShell, kArtifactWatch}}),
       state(Phase::Finished{}, 0, {kShell})},
      {"stop with no tasks", kWorking, hook(HookEvent::Stop{}), state(Phase::Finished{})},
      {"stop from idle", kIdle, hook(HookEvent::Stop{.lastMessage = "done"}),
       state(Phase::Finished{})},
      {"stop failure", kWorking, hook(HookEvent::StopFailure{.error = "rate_limit"}),
       state(Phase::Finished{})},

      // Hooks that say nothing about the turn.
      {"notification from finished", kFinished,
       hook(HookEvent::Notification{.message = "Claude needs your permission"}), kFinished},
      {"notification while working", kWorking, hook(HookEvent::Notification{}), kWorking},
      {"session start", kWorking, hook(HookEvent::SessionStart{.source = "resume"}), kWorking},
      {"other", kFinished, hook(HookEvent::Other{.name = "TeammateIdle"}), kFinished},
      {"pre compact", kWorking, hook(HookEvent::PreCompact{}), kWorking},
      {"post compact", kWorking, hook(HookEvent::PostCompact{}), kWorking},
      {"session end", kFinished, hook(HookEvent::SessionEnd{}), kFinished},

      // Signals of the node and the user.
      {"exit clears everything", kWorking, Signal::ProcessExited{.code = -9},
       state(Phase::Exited{.code = -9})},
      {"resolving counts down", kWorking, Signal::PermissionResolved{},
       state(Phase::Working{}, 1, {kShell})},
      {"resolving stops at zero", kIdle, Signal::PermissionResolved{}, kIdle},
      {"interrupt", kWorking, Signal::Interrupted{}, kInitial},
      {"process start", kFinished, Signal::ProcessStarted{}, kInitial},
      {"viewing a finished session", state(Phase::Finished{}, 1, {kShell}), Signal::UserViewed{},
       state(Phase::Idle{}, 1, {kShell})},
      {"viewing a working session", kWorking, Signal::UserViewed{}, kWorking},
      {"viewing an idle session", kIdle, Signal::UserViewed{}, kIdle},
      {"quiet end of a working turn", kWorking, Signal::QuietTurnEnded{}, state(Phase::Finished{})},
      {"quiet end while idle", state(Phase::Idle{}, 1, {kShell}), Signal::QuietTurnEnded{},
       state(Phase::Idle{}, 1, {kShell})},
      {"quiet end while finished", kFinished, Signal::QuietTurnEnded{}, kFinished},
  };
  for (const Case& c : cases) {
    // Adds the row's name to a failure message, since the expectation is the same source line for
    // all rows.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SessionState::reduce(c.from, c.signal), c.expected);
  }
}

TEST(SessionState, Display) {
  struct Case {
    SessionState state;
    SessionDisplay expected;
  };
  // The rows with a pending count pin the ranking: Idle with 1 pending shows as awaiting 1, but
  // Exited with 2 pending still shows the exit. Exit code 0 is used there to show that a normal
  // exit ranks just as high.
  const Case cases[] = {
      {kIdle, SessionDisplay::Idle{}},
      {state(Phase::Working{}), SessionDisplay::Working{}},
      {state(Phase::Finished{}), SessionDisplay::Finished{}},
      {state(Phase::Working{}, 3), SessionDisplay::AwaitingPermission{.count = 3}},
      {state(Phase::Idle{}, 1), SessionDisplay::AwaitingPermission{.count = 1}},
      {state(Phase::Exited{.code = 0}, 2), SessionDisplay::Exited{.code = 0}},
      {state(Phase::Exited{.code = 137}), SessionDisplay::Exited{.code = 137}},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // These rows have no name, so the index identifies the failing one.
    SCOPED_TRACE(i);
    EXPECT_EQ(cases[i].state.display(), cases[i].expected);
  }
  // The count comes straight from the list and does not depend on the phase.
  EXPECT_EQ(kWorking.backgroundTasks(), 1u);
}

TEST(SessionState, BackgroundWorkHooks) {
  struct Case {
    HookEvent event;
    bool background;
  };
  // UserPromptSubmit and PermissionRequest are false even though reduce moves to Working on both;
  // the predicate is narrower than the set of hooks that start a turn. A new hook type needs its
  // row added by hand, as nothing here checks that the table is complete.
  const Case cases[] = {
      {HookEvent::SessionStart{}, false},      {HookEvent::UserPromptSubmit{}, false},
      {HookEvent::PreToolUse{}, true},         {HookEvent::PostToolUse{}, true},
      {HookEvent::PostToolUseFailure{}, true}, {HookEvent::PermissionRequest{}, false},
      {HookEvent::Notification{}, false},      {HookEvent::SubagentStart{}, true},
      {HookEvent::SubagentStop{}, true},       {HookEvent::Stop{}, false},
      {HookEvent::StopFailure{}, false},       {HookEvent::Other{}, false},
      {HookEvent::PreCompact{}, false},        {HookEvent::PostCompact{}, false},
      {HookEvent::SessionEnd{}, false},
  };
  for (const Case& c : cases) {
    // This is the position of the event's type in its variant, not the row number in the table.
    SCOPED_TRACE(c.event.value.index());
    EXPECT_EQ(SessionState::isBackgroundWork(c.event), c.background);
  }
}

// A session's life through the hooks the real CLI sent for a background
// subagent: the turn ends with the subagent still running, the subagent's own
// hooks reopen it, and the second Stop ends it with nothing left over.
TEST(SessionState, LifeOfABackgroundSubagentTurn) {
  SessionState s = SessionState::initial();
  s = SessionState::reduce(s, hook(HookEvent::UserPromptSubmit{.prompt = "Delegate"}));
  EXPECT_EQ(s.display(), SessionDisplay(SessionDisplay::Working{}));
  // The turn counts as finished even though the reported subagent is still running; the task is
  // kept in the list and does not hold the phase at Working.
  s = SessionState::reduce(
      s, hook(HookEvent::Stop{
             .backgroundTasks = {{.id = "a1", .type = "subagent", .status = "running"}}}));
  EXPECT_EQ(s.display(), SessionDisplay(SessionDisplay::Finished{}));
  EXPECT_EQ(s.backgroundTasks(), 1u);
  EXPECT_TRUE(s.background[0].holdsFinishedNotice());
  // Calls reduce directly, without asking isBackgroundWork, so the hook reopens the turn and the
  // count of tasks falls from 1 to 0.
  s = SessionState::reduce(s, hook(HookEvent::PreToolUse{.call = {.name = "Bash"}}));
  EXPECT_EQ(s.display(), SessionDisplay(SessionDisplay::Working{}));
  EXPECT_EQ(s.backgroundTasks(), 0u);
  s = SessionState::reduce(s, hook(HookEvent::Stop{}));
  // Stop alone leaves the phase at Finished; the viewing brings it to Idle, and only then does the
  // whole state equal the initial one.
  s = SessionState::reduce(s, Signal::UserViewed{});
  EXPECT_EQ(s, SessionState::initial());
}

// A failing check shows the display and state as a person reads them, not
// as the bytes of the values.
TEST(SessionState, PrintsReadably) {
  using D = SessionDisplay;
  // Values are wrapped in D or Phase so that the printer gets the type whose stream operator is
  // under test; googletest uses such an operator when the type has one. The rows also cover a
  // negative exit code, a state without tasks, where the background part is left out entirely, and
  // two tasks, where the separator stands only between them.
  const std::pair<std::string, std::string> cases[] = {
      {testing::PrintToString(D(D::AwaitingPermission{.count = 2})), "awaiting 2"},
      {testing::PrintToString(D(D::Exited{.code = -1})), "exited -1"},
      {testing::PrintToString(D(D::Idle{})), "idle"},
      {testing::PrintToString(D(D::Working{})), "working"},
      {testing::PrintToString(D(D::Finished{})), "finished"},
      {testing::PrintToString(Phase(Phase::Exited{.code = 3})), "exited 3"},
      {testing::PrintToString(kInitial), "{idle, 0 pending}"},
      {testing::PrintToString(kWorking), "{working, 2 pending, background [shell ? b1]}"},
      {testing::PrintToString(state(Phase::Finished{}, 0, {kShell, kDream})),
       "{finished, 0 pending, background [shell ? b1; dream ? d1 (Claude Code 자체, 세지 않음)]}"},
  };
  for (const auto& [printed, expected] : cases) EXPECT_EQ(printed, expected);
}

}  // namespace
}  // namespace varnel::core
