/*
 * Drives a SessionCore by hand and compares its state, agents, permission cards and chat with what
 * each step should leave behind. Small builders make the hooks, cards and transcript lines, and
 * many cases start from a core with a running turn. Input arrives as hooks, as signals, as cards
 * added next to their request hook, and as transcript reads, so several cases check that two of
 * these do not count one thing twice. Order matters throughout: later steps build on the core the
 * earlier ones left. The last cases replay recorded sessions through the same calls.
 */
#include "node/core/session/session_core.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "node/core/testdata/recordings.h"
#include "node/core/transcript/transcript_parser.h"

namespace varnel::core {
namespace VARNEL_UNITY_ID {

using base::Date;
using base::Uuid;
using base::WireJSON;
using HasProcess = SessionCore::HasProcess;
using std::chrono::milliseconds;

// Every step passes its own time, so a recorded moment such as an agent's end can be compared
// exactly.
Date at(double seconds) { return Date::fromSecondsSince1970(seconds); }
// The interrupt gate measures time in its own type, in milliseconds, which is why beginInterrupt
// takes an instant as well as a date.
InterruptGate::Instant instant(std::int64_t ms) { return InterruptGate::Instant{milliseconds(ms)}; }

// Without an agent ID the hook counts as the main agent's. With one it also gets an agent type, as
// a subagent's hook would; the permission mode stays absent unless a test gives it.
HookEnvelope hook(HookEvent event, std::optional<std::string> agentID = std::nullopt,
                  std::optional<std::string> permissionMode = std::nullopt) {
  return HookEnvelope{
      .sessionID = "s",
      .agentID = agentID,
      .agentType = agentID ? std::optional<std::string>("general-purpose") : std::nullopt,
      .permissionMode = std::move(permissionMode),
      .event = std::move(event)};
}

// The tool hooks below share the ID t1, so they are the start and the end of one call. The
// permission request carries no tool use ID.
const HookEvent kPrompt = HookEvent::UserPromptSubmit{.prompt = "go"};
const HookEvent kPre = HookEvent::PreToolUse{.call = {.name = "Bash", .toolUseID = "t1"}};
const HookEvent kPost = HookEvent::PostToolUse{.call = {.name = "Bash", .toolUseID = "t1"}};
const HookEvent kRequest = HookEvent::PermissionRequest{.toolName = "Bash"};

// Ends the turn while subagent a1 is still listed as running; a test that goes on with hooks of a1
// relies on this ID.
HookEvent stopWithBackground() {
  return HookEvent::Stop{
      .lastMessage = "done",
      .backgroundTasks = {BackgroundTask{.id = "a1", .type = "subagent", .status = "running"}}};
}

// Only the last byte varies, so equal numbers give equal IDs and different numbers give different
// ones.
Uuid uuid(std::uint8_t n) {
  Uuid::Bytes bytes{};
  bytes[15] = n;
  return Uuid(bytes);
}

// Builds only the card. The pending count comes from the PermissionRequest hook, so a test that
// needs both must apply the hook and add the card.
PendingPermission permission(std::uint8_t n, std::optional<std::string> agentID = std::nullopt) {
  return PendingPermission{.id = uuid(n), .agentID = std::move(agentID), .toolName = "Bash"};
}

// The default of 100 bytes has nothing to do with the entry's real length; it only gives byte
// counts that are easy to add up.
ChatLog::Line line(TranscriptEntry entry, std::int64_t bytes = 100) {
  return ChatLog::Line{.entries = {std::move(entry)}, .bytes = bytes};
}
// The ID decides whether the chat sees a new item: a second line with the same ID adds nothing.
ChatLog::Line userLine(std::string id) {
  return line(TranscriptEntry::UserText{.id = id, .text = "prompt " + id});
}
// The mark that the transcript shows for an interrupted turn. Different IDs stand for different
// interrupts.
ChatLog::Line interruptLine(std::string id) {
  return line(TranscriptEntry::Interrupted{.id = std::move(id)});
}

// A core with a live process and a working turn.
SessionCore working() {
  // The process has to start before the prompt, since a process start sets the state back to its
  // initial value and would drop the turn.
  SessionCore core;
  core.processStarted(at(0));
  core.apply(hook(kPrompt), at(1));
  return core;
}

// The caller says whether a process is alive. Even with one, an untouched core is neither ready
// nor interruptible, as it has no status line and no turn.
TEST(SessionCore, StartsEmpty) {
  const SessionCore core;
  EXPECT_EQ(core.state(), SessionState::initial());
  EXPECT_EQ(core.agents(), AgentTree::empty());
  EXPECT_EQ(core.chat(), ChatLog::empty());
  EXPECT_FALSE(core.isReady(HasProcess::Yes));
  EXPECT_FALSE(core.isInterruptible(HasProcess::Yes));
}

// ---- Hooks ----

TEST(SessionCore, BackgroundAgentsDoNotReopenAFinishedTurn) {
  // The Stop leaves the turn finished with one background entry, a1, which is the agent the next
  // hook comes from.
  SessionCore core = working();
  core.apply(hook(stopWithBackground()), at(2));
  ASSERT_TRUE(core.state().phase.is<SessionState::Phase::Finished>());
  ASSERT_EQ(core.state().background.size(), 1u);
  EXPECT_EQ(core.lastMessage(), "done");

  // The same PreToolUse is sent twice, first by a1 and then by the main agent. Only the sender
  // differs, and only the main agent's hook starts the turn again and empties the background list.
  const SessionCore::DisplayChange sub = core.apply(hook(kPre, "a1"), at(3));
  EXPECT_EQ(sub.old, SessionDisplay(SessionDisplay::Finished{}));
  EXPECT_EQ(sub.current, SessionDisplay(SessionDisplay::Finished{}));
  // The agent tree still follows the background agent's work.
  ASSERT_EQ(core.agents().agents.size(), 1u);
  EXPECT_EQ(core.agents().agents[0].toolCount, 1);

  const SessionCore::DisplayChange main = core.apply(hook(kPre), at(4));
  EXPECT_EQ(main.current, SessionDisplay(SessionDisplay::Working{}));
  EXPECT_TRUE(core.state().background.empty());
  // A Stop without a message keeps the one before.
  core.apply(hook(HookEvent::Stop{}), at(5));
  EXPECT_EQ(core.lastMessage(), "done");
}

// No card is added here: the hooks alone take the count from 0 to 1 and back to 0.
TEST(SessionCore, PermissionAnsweredAtTheTerminalCountsDownOnTheNextToolHook) {
  SessionCore core = working();
  const auto asked = core.apply(hook(kRequest), at(2));
  EXPECT_EQ(asked.old, SessionDisplay(SessionDisplay::Working{}));
  EXPECT_EQ(asked.current, SessionDisplay(SessionDisplay::AwaitingPermission{.count = 1}));
  const auto went = core.apply(hook(kPost), at(3));
  EXPECT_EQ(went.old, SessionDisplay(SessionDisplay::AwaitingPermission{.count = 1}));
  EXPECT_EQ(went.current, SessionDisplay(SessionDisplay::Working{}));
}

TEST(SessionCore, ClosingAPermissionCountsItDownOnce) {
  SessionCore core = working();
  // A request has two halves, the count raised by its hook and the card added afterwards. Two
  // hooks and two cards give a count of 2, not 4.
  core.apply(hook(kRequest, "a1"), at(2));
  core.apply(hook(kRequest), at(2));
  core.addPermission(permission(1, "a1"));
  core.addPermission(permission(2));
  ASSERT_EQ(core.state().pendingPermissions, 2);

  // An ID that no card has must give nothing back and leave the whole core equal to its copy.
  const SessionCore before = core;
  EXPECT_FALSE(core.closePermission(uuid(9)));
  EXPECT_EQ(core, before);

  // Closing card 1 removes the card and lowers the count from 2 to 1 in one step, and it also has
  // to forget that a1 had a request open, as the next hooks show.
  const auto closed = core.closePermission(uuid(1));
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->agentID, "a1");
  EXPECT_EQ(core.state().pendingPermissions, 1);
  ASSERT_EQ(core.permissions().size(), 1u);
  // The subagent's next tool hook does not count its request down again.
  core.apply(hook(kPre, "a1"), at(3));
  EXPECT_EQ(core.state().pendingPermissions, 1);
  // The main agent's does: its request was answered at the terminal.
  core.apply(hook(kPre), at(3));
  EXPECT_EQ(core.state().pendingPermissions, 0);
}

// A prompt rejected at the terminal ends the turn without any hook; the
// main agent's next prompt is the first sign. Requests of subagents stay.
TEST(SessionCore, NewPromptSettlesTheMainAgentsRequests) {
  SessionCore core = working();
  core.apply(hook(kRequest), at(2));
  core.apply(hook(kRequest, "a1"), at(2));
  core.addPermission(permission(1));
  core.addPermission(permission(2, "a1"));
  ASSERT_EQ(core.state().display(), SessionDisplay(SessionDisplay::AwaitingPermission{.count = 2}));

  // The prompt takes the count from 2 to 1. The display stays on awaiting although a turn has just
  // begun, because an open request is shown ahead of a working turn.
  const auto prompted = core.apply(hook(kPrompt), at(3));
  EXPECT_EQ(prompted.current, SessionDisplay(SessionDisplay::AwaitingPermission{.count = 1}));
  ASSERT_EQ(core.permissions().size(), 1u);
  EXPECT_EQ(core.permissions()[0].agentID, "a1");
  // The subagent's request still counts down on its next tool hook, once.
  core.apply(hook(kPre, "a1"), at(4));
  EXPECT_EQ(core.state().display(), SessionDisplay(SessionDisplay::Working{}));
  // The main agent's request went with the prompt, so its tool hook finds nothing to settle and
  // the count stays at 0.
  core.apply(hook(kPre), at(4));
  EXPECT_EQ(core.state().pendingPermissions, 0);

  // A prompt with nothing open changes no count.
  SessionCore quiet = working();
  quiet.apply(hook(kPrompt), at(2));
  EXPECT_EQ(quiet.state().display(), SessionDisplay(SessionDisplay::Working{}));
}

// A request answered at the agent's terminal gets no answer through its hook:
// what the agent does next settles its card.
TEST(SessionCore, RequestsAnsweredAtTheTerminalLeaveNoCard) {
  // The request has no tool use ID, so the tool name, this input and the sending agent are all
  // that it and the call below have in common.
  const WireJSON input = WireJSON::parse(R"({"command":"ls"})").value();
  const HookEvent request = HookEvent::PermissionRequest{.toolName = "Bash", .input = input};
  const ToolCall call{.name = "Bash", .toolUseID = "t1", .input = input};
  // Opens a request the way a real one arrives: the hook raises the count, then a card is made
  // from an equal envelope. The ID is what tells the cards apart later.
  auto ask = [&](SessionCore& core, std::uint8_t id, std::optional<std::string> agent) {
    core.apply(hook(request, agent), at(2));
    PendingPermission permission = *PendingPermission::create(uuid(id), hook(request, agent));
    core.addPermission(std::move(permission));
  };
  // One event, and how many of the two open cards must be left after it, for each agent.
  struct Case {
    const char* name;
    std::optional<HookEnvelope> event;  // nothing: the process exits
    std::size_t mainCards;              // of the main agent's one card
    std::size_t subagentCards;          // of the subagent's one card
  };
  // An agent's tool hook settles that agent's card only, and a different tool settles neither. A
  // Stop covers the main agent, while the end of the session or of the process clears both cards.
  const Case cases[] = {
      {"the tool ran", hook(HookEvent::PostToolUse{.call = call}), 0, 1},
      {"the tool failed", hook(HookEvent::PostToolUseFailure{.call = call}), 0, 1},
      {"the subagent's tool ran", hook(HookEvent::PostToolUse{.call = call}, "a1"), 1, 0},
      {"another tool ran", hook(HookEvent::PostToolUse{.call = {.name = "Read"}}), 1, 1},
      {"the turn ended", hook(HookEvent::Stop{}), 0, 1},
      {"the session ended", hook(HookEvent::SessionEnd{}), 0, 0},
      {"the process exited", std::nullopt, 0, 0},
  };
  // Each case starts from a new core with both cards open, so no case sees what another one
  // settled.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SessionCore core = working();
    ask(core, 1, std::nullopt);
    ask(core, 2, "a1");
    if (c.event) {
      core.apply(*c.event, at(3));
    } else {
      core.apply(SessionSignal::ProcessExited{.code = 0}, at(3));
    }
    // The comparison flips with the argument: for the main agent it counts cards without an agent
    // ID, for the subagent those with one.
    const auto count = [&](bool main) {
      return static_cast<std::size_t>(
          std::count_if(core.permissions().begin(), core.permissions().end(),
                        [&](const PendingPermission& p) { return p.agentID.has_value() != main; }));
    };
    EXPECT_EQ(count(true), c.mainCards);
    EXPECT_EQ(count(false), c.subagentCards);
  }

  // Asked, answered at the terminal, asked again: one card for the one
  // request that is open.
  SessionCore again = working();
  // Both requests have the same tool and input. If the first card outlived the tool's hooks, there
  // would be two cards here, or the one left would have ID 1 in place of 2.
  ask(again, 1, std::nullopt);
  again.apply(hook(HookEvent::PreToolUse{.call = call}), at(3));
  again.apply(hook(HookEvent::PostToolUse{.call = call}), at(3));
  ask(again, 2, std::nullopt);
  ASSERT_EQ(again.permissions().size(), 1u);
  EXPECT_EQ(again.permissions()[0].id, uuid(2));
  EXPECT_EQ(again.state().pendingPermissions, 1);
}

// The summary of a /compact runs as a subagent that never started and stops
// with no type, after the turn ended: the session stays as it was.
TEST(SessionCore, CompactionSummaryStopLeavesTheSessionAlone) {
  SessionCore core = working();
  core.apply(hook(HookEvent::Stop{.lastMessage = "done"}), at(2));
  // The copy is compared with the whole core afterwards, so a change besides the display, such as
  // a new node in the agent tree, would show too.
  const SessionCore before = core;
  const HookEnvelope summary{.sessionID = "s",
                             .agentID = "a9",
                             .agentType = "",
                             .event = HookEvent::SubagentStop{
                                 .agentID = "a9", .agentType = "", .lastMessage = "<summary>"}};
  const auto change = core.apply(summary, at(3));
  EXPECT_EQ(change.current, SessionDisplay(SessionDisplay::Finished{}));
  EXPECT_EQ(core, before);

  // The stop of an agent the session did start still counts as its work.
  core.apply(hook(HookEvent::SubagentStart{.agentID = "a1", .agentType = "Explore"}, "a1"), at(4));
  // This Stop lists no background agent, unlike stopWithBackground(). That is why a later hook of
  // a1 can bring the turn back to working.
  core.apply(hook(HookEvent::Stop{}), at(5));
  // The type is empty here as well, so it cannot be what separates this stop from the summary's.
  // The difference is that a1 had a SubagentStart before.
  const HookEnvelope known{.sessionID = "s",
                           .agentID = "a1",
                           .agentType = "",
                           .event = HookEvent::SubagentStop{.agentID = "a1", .agentType = ""}};
  EXPECT_EQ(core.apply(known, at(6)).current, SessionDisplay(SessionDisplay::Working{}));
  EXPECT_EQ(core.agents().agents[0].status, AgentNode::Status::Finished);
}

// No request hooks are applied, so this is about the cards alone and not about the pending count.
TEST(SessionCore, RemovePermissionTakesEveryEntryOfTheID) {
  SessionCore core;
  core.addPermission(permission(1));
  core.addPermission(permission(2));
  // The second entry of ID 1 gets another tool name so that the result shows which one came back:
  // the first added, Bash, although both are removed.
  PendingPermission again = permission(1);
  again.toolName = "Write";
  core.addPermission(again);
  const auto removed = core.removePermission(uuid(1));
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->toolName, "Bash");
  ASSERT_EQ(core.permissions().size(), 1u);
  EXPECT_EQ(core.permissions()[0].id, uuid(2));
  EXPECT_FALSE(core.removePermission(uuid(1)));
}

// The steps share one core, so each expected mode depends on the steps before it and their order
// must be kept.
TEST(SessionCore, PermissionModeComesFromTheMainAgentsHooks) {
  SessionCore core;
  struct Step {
    const char* name;
    HookEnvelope envelope;
    std::optional<PermissionMode> expected;
  };
  // A hook that names no mode keeps the last one, and so does a subagent's hook: a1 reports
  // bypassPermissions while the session stays in plan mode.
  const Step steps[] = {
      {"none reported", hook(kPrompt), std::nullopt},
      {"default is manual", hook(kPrompt, std::nullopt, "default"), PermissionMode::Manual},
      {"plan", hook(kPre, std::nullopt, "plan"), PermissionMode::Plan},
      {"a subagent's mode", hook(kPre, "a1", "bypassPermissions"), PermissionMode::Plan},
      {"unknown name", hook(kPre, std::nullopt, "Plan"), PermissionMode::Plan},
      {"missing", hook(kPost), PermissionMode::Plan},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    core.apply(step.envelope, at(1));
    EXPECT_EQ(core.permissionMode(), step.expected);
  }
  // The mode outlives the process: a new start does not clear it, even though the new process has
  // not reported one yet.
  core.processStarted(at(5));
  EXPECT_EQ(core.permissionMode(), PermissionMode::Plan);
}

// Changed files belong to the transcript being followed. Naming the same path again keeps them,
// which matters because the replays call follow for each hook that has a path; a different path
// clears them.
TEST(SessionCore, FileChangesFollowHooksAndTheTranscript) {
  SessionCore core;
  core.follow("/t/one.jsonl");
  core.apply(
      hook(HookEvent::PostToolUse{
          .call = {.name = "Write", .input = WireJSON::parse(R"({"file_path":"a.txt"})").value()}}),
      at(1));
  ASSERT_EQ(core.changes().paths(), std::vector<std::string>{"a.txt"});
  core.follow("/t/one.jsonl");
  EXPECT_EQ(core.changes().paths(), std::vector<std::string>{"a.txt"});
  core.follow("/t/two.jsonl");
  EXPECT_TRUE(core.changes().paths().empty());
  EXPECT_EQ(core.transcriptPath(), "/t/two.jsonl");

  // A successful edit read from the transcript.
  const auto read = core.read(
      std::nullopt,
      {line(TranscriptEntry::ToolUse{.id = "x#0",
                                     .toolUseID = "e1",
                                     .name = "Edit",
                                     .input = WireJSON::parse(R"({"file_path":"b.txt"})").value()}),
       line(TranscriptEntry::ToolResult{
           .id = "y#0", .toolUseID = "e1", .content = ToolResultContent::Text{"ok"}})},
      std::nullopt, at(2));
  // The edit and its result sit in two lines with different entry IDs and are joined by the tool
  // use ID e1. The result is text and no error, so b.txt counts as changed.
  ASSERT_TRUE(read);
  EXPECT_EQ(core.changes().paths(), std::vector<std::string>{"b.txt"});
}

// ---- Signals and process ----

TEST(SessionCore, SignalsStopTheAgents) {
  // Leaves two agents running. The hook of the finished Agent call then marks bg as launched in
  // the background, and fg stays an ordinary agent that belongs to the turn.
  auto withAgents = [] {
    SessionCore core = working();
    core.apply(hook(HookEvent::SubagentStart{.agentID = "fg", .agentType = "x"}), at(1));
    core.apply(hook(HookEvent::SubagentStart{.agentID = "bg", .agentType = "x"}), at(1));
    ToolCall call{.name = "Agent", .toolUseID = "t", .spawnedAgentID = "bg"};
    call.spawnedAgentOutcome = AgentOutcome::LaunchedInBackground{};
    core.apply(hook(HookEvent::PostToolUse{.call = call}), at(1));
    return core;
  };
  // An interrupt ends the turn and what belongs to it, so of the two running agents only bg is
  // left.
  SessionCore interrupted = withAgents();
  interrupted.apply(SessionSignal::Interrupted{}, at(2));
  EXPECT_EQ(interrupted.agents().runningCount(), 1);
  EXPECT_EQ(interrupted.state(), SessionState::initial());

  // No agent can outlive its process, so the count falls to 0, but both nodes stay in the tree to
  // be shown. Starting a process, below, is what empties the tree.
  SessionCore exited = withAgents();
  exited.apply(SessionSignal::ProcessExited{.code = 1}, at(2));
  EXPECT_EQ(exited.agents().runningCount(), 0);
  EXPECT_EQ(exited.agents().agents.size(), 2u);
  EXPECT_EQ(exited.state().display(), SessionDisplay(SessionDisplay::Exited{.code = 1}));
  EXPECT_FALSE(exited.isReady(HasProcess::Yes));

  SessionCore restarted = withAgents();
  restarted.apply(SessionSignal::ProcessStarted{}, at(2));
  EXPECT_EQ(restarted.agents(), AgentTree::empty());
}

// Readiness needs three things at once: a live process, a status line from it and no launch
// failure. The steps take them away one at a time.
TEST(SessionCore, ReadyOnceTheStatusLineArrived) {
  SessionCore core;
  core.processStarted(at(1));
  EXPECT_EQ(core.launchedAt(), at(1));
  EXPECT_FALSE(core.isReady(HasProcess::Yes));
  core.apply(StatusLineInfo{.model = "Opus"});
  EXPECT_TRUE(core.isReady(HasProcess::Yes));
  EXPECT_FALSE(core.isReady(HasProcess::No));
  // The failure wins over the status line that had already arrived.
  core.failLaunch("claude not found");
  EXPECT_FALSE(core.isReady(HasProcess::Yes));
  // A new process forgets the failure and waits for a new status line.
  core.processStarted(at(2));
  EXPECT_FALSE(core.launchError());
  EXPECT_FALSE(core.status());
  // An empty status line is enough: its arrival counts, not what it contains.
  core.apply(StatusLineInfo{});
  EXPECT_TRUE(core.isReady(HasProcess::Yes));
}

TEST(SessionCore, ProcessStartKeepsTheChatAndResetsTheRest) {
  SessionCore core = working();
  core.follow("/t/a.jsonl");
  ASSERT_TRUE(core.read(std::nullopt, {userLine("u1")}, std::nullopt, at(1)));
  core.apply(hook(kRequest), at(2));
  core.addPermission(permission(1));
  core.apply(hook(stopWithBackground()), at(3));
  ASSERT_TRUE(core.beginInterrupt(instant(0), at(3)) == false);  // finished: nothing to interrupt
  const ChatLog chat = core.chat();

  // What describes the conversation survives the restart: chat, transcript path and last message.
  // What depended on the old process goes: cards, turn state, background entries and agents.
  core.processStarted(at(10));
  EXPECT_EQ(core.chat(), chat);
  EXPECT_EQ(core.transcriptPath(), "/t/a.jsonl");
  EXPECT_EQ(core.lastMessage(), "done");
  EXPECT_TRUE(core.permissions().empty());
  EXPECT_EQ(core.state(), SessionState::initial());
  EXPECT_EQ(core.agents(), AgentTree::empty());
}

// ---- Interrupts ----

TEST(SessionCore, BeginInterruptIsGated) {
  SessionCore idle;
  idle.processStarted(at(0));
  const SessionCore before = idle;
  // A refused interrupt must leave no trace, so the whole core is compared and not only its state.
  EXPECT_FALSE(idle.beginInterrupt(instant(1'000), at(1)));
  EXPECT_EQ(idle, before);
  EXPECT_FALSE(idle.isInterruptible(HasProcess::Yes));

  SessionCore core = working();
  core.addPermission(permission(1));
  EXPECT_TRUE(core.isInterruptible(HasProcess::Yes));
  EXPECT_FALSE(core.isInterruptible(HasProcess::No));
  // An accepted interrupt clears the cards and the state at once, without waiting for a hook or
  // for the transcript to confirm it.
  ASSERT_TRUE(core.beginInterrupt(instant(10'000), at(10)));
  EXPECT_TRUE(core.permissions().empty());
  EXPECT_EQ(core.state(), SessionState::initial());

  core.apply(hook(kPrompt), at(11));
  // The last accepted interrupt was at 10,000 ms. At 11,999 only 1,999 ms have passed and the
  // request is refused, leaving the new turn working; at 12,000 the full 2,000 ms are reached and
  // it goes through.
  EXPECT_FALSE(core.beginInterrupt(instant(11'999), at(11)));
  EXPECT_TRUE(core.state().phase.is<SessionState::Phase::Working>());
  EXPECT_TRUE(core.beginInterrupt(instant(12'000), at(12)));

  // Taking the flag also clears it. Two interrupts were accepted, yet only one take succeeds, so
  // it is a flag and not a counter.
  EXPECT_TRUE(core.takeLeftoverFlag());
  EXPECT_FALSE(core.takeLeftoverFlag());
}

TEST(SessionCore, InterruptOfAPendingPermissionAlone) {
  // No prompt is sent, so there is no working turn and the open request alone makes the session
  // interruptible.
  SessionCore core;
  core.processStarted(at(0));
  core.apply(hook(kRequest), at(1));
  core.apply(hook(HookEvent::Notification{.message = "m"}), at(1));
  ASSERT_EQ(core.state().display(), SessionDisplay(SessionDisplay::AwaitingPermission{.count = 1}));
  EXPECT_TRUE(core.beginInterrupt(instant(5'000), at(5)));
  // The terminal's open request went with the turn: the next tool hook does
  // not count down a request the state no longer holds.
  core.apply(hook(kRequest), at(6));
  // The count goes 1, then 0 with the interrupt, then 1 for the new request, then 0 with this
  // hook.
  core.apply(hook(kPre), at(7));
  EXPECT_EQ(core.state().pendingPermissions, 0);
}

TEST(SessionCore, TranscriptInterruptEndsTheTurnOnce) {
  SessionCore core = working();
  ASSERT_TRUE(core.read(std::nullopt, {userLine("u1")}, std::nullopt, at(1)));

  // The mark is the last item of the chat and was not there before this read, and a turn is
  // running: together these end the turn.
  const auto ended = core.read(std::nullopt, {interruptLine("i1")}, std::nullopt, at(2));
  ASSERT_TRUE(ended);
  EXPECT_TRUE(ended->endedByInterrupt);
  EXPECT_EQ(core.state(), SessionState::initial());

  // A prompt hook starts the next turn before the transcript shows the new
  // message: the same interrupt mark does not end it again.
  core.apply(hook(kPrompt), at(3));
  const auto again =
      core.read(std::nullopt, {line(TranscriptEntry::AssistantText{.id = "a1", .text = "x"})},
                std::nullopt, at(4));
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->endedByInterrupt);
  EXPECT_TRUE(core.state().phase.is<SessionState::Phase::Working>());

  // A new mark followed by a user message in the same batch: the user has
  // moved on.
  const auto movedOn =
      core.read(std::nullopt, {interruptLine("i2"), userLine("u2")}, std::nullopt, at(5));
  ASSERT_TRUE(movedOn);
  EXPECT_FALSE(movedOn->endedByInterrupt);
  EXPECT_TRUE(core.state().phase.is<SessionState::Phase::Working>());
}

TEST(SessionCore, TranscriptInterruptWhileIdleChangesNothingButTheChat) {
  SessionCore core;
  core.processStarted(at(0));
  // The read still reports a change, because the chat gained an item, but there was no turn to
  // end.
  const auto read = core.read(std::nullopt, {interruptLine("i1")}, std::nullopt, at(1));
  ASSERT_TRUE(read);
  EXPECT_FALSE(read->endedByInterrupt);
}

TEST(SessionCore, PublicEndTurnComparesWithTheCurrentChat) {
  SessionCore core = working();
  ASSERT_TRUE(core.read(std::nullopt, {interruptLine("i1")}, std::nullopt, at(1)));
  core.apply(hook(kPrompt), at(2));
  // Comparing the chat with itself finds no new mark: i1 already ended the turn before this one.
  EXPECT_FALSE(core.endTurnIfInterrupted(core.chat(), at(3)));
  // Appending gives a new log and leaves the core's own chat as it was, so i2 is new in the
  // comparison.
  const ChatLog newer =
      core.chat().appending(std::vector<TranscriptEntry>{TranscriptEntry::Interrupted{.id = "i2"}});
  EXPECT_TRUE(core.endTurnIfInterrupted(newer, at(3)));
  EXPECT_EQ(core.state(), SessionState::initial());
}

// ---- Transcript reads ----

TEST(SessionCore, ReadReportsOnlyChanges) {
  SessionCore core;
  // An empty read has to give nothing, so that a caller can take a result as the sign that
  // something changed.
  EXPECT_FALSE(core.read(std::nullopt, {}, std::nullopt, at(1)));
  EXPECT_EQ(core, SessionCore());

  ASSERT_TRUE(core.read(std::nullopt, {userLine("u1")}, std::nullopt, at(1)));
  const SessionCore before = core;
  // A limit the log fits in changes nothing.
  EXPECT_FALSE(core.read(std::nullopt, {}, ChatLog::Limit::node, at(2)));
  EXPECT_EQ(core, before);
}

TEST(SessionCore, LinesThatChangeNothingStillCountTheirBytes) {
  SessionCore core;
  ASSERT_TRUE(core.read(std::nullopt, {userLine("u1")}, std::nullopt, at(1)));
  const ChatLog chat = core.chat();
  // The same item again (or a record the chat does not show): nothing to
  // publish, but the transcript bytes it took stay counted, so that the log's
  // bytes keep matching the file.
  EXPECT_FALSE(
      core.read(std::nullopt, {userLine("u1"), ChatLog::Line{.bytes = 7}}, std::nullopt, at(2)));
  EXPECT_EQ(core.chat().items(), chat.items());
  EXPECT_EQ(core.chat().revision(), chat.revision());
  EXPECT_EQ(core.chat().origin(), chat.origin());
  // The repeated user line counts 100 bytes and the line without entries counts 7, which makes
  // 107.
  EXPECT_EQ(core.chat().bytes(), chat.bytes() + 107);
}

TEST(SessionCore, ResetReplacesTheChatEvenWithoutLines) {
  SessionCore core;
  ASSERT_TRUE(core.read(std::nullopt, {userLine("u1"), userLine("u2")}, std::nullopt, at(1)));
  const std::int64_t oldOrigin = core.chat().origin();
  // An offset, in contrast to nullopt, starts a new log at that byte of the file. The old items go
  // even with no lines to replace them, and the result is still reported as a change.
  const auto read = core.read(std::uint64_t{4096}, {}, std::nullopt, at(2));
  ASSERT_TRUE(read);
  EXPECT_FALSE(read->endedByInterrupt);
  EXPECT_TRUE(core.chat().items().empty());
  EXPECT_NE(core.chat().origin(), oldOrigin);
  EXPECT_EQ(core.chat().skippedBytes(), 4096u);
}

TEST(SessionCore, LimitTrimsTheChat) {
  SessionCore core;
  std::vector<ChatLog::Line> lines;
  for (int i = 0; i < 10; ++i) lines.push_back(userLine("u" + std::to_string(i)));
  // Ten items exceed the maximum of 5, and the log is then cut to 3, not to 5. The lines total
  // 1,000 bytes, far below the byte limits, so only the item limits act.
  const ChatLog::Limit limit{
      .maxItems = 5, .keepItems = 3, .maxBytes = 1 << 30, .keepBytes = 1 << 30};
  ASSERT_TRUE(core.read(std::nullopt, lines, limit, at(1)));
  EXPECT_EQ(core.chat().items().size(), 3u);
}

TEST(SessionCore, TaskNoticesApplyOncePerLog) {
  // With no tool use ID, the notice can only find its agent through the task ID a1.
  const TaskNotice notice{
      .taskID = "a1", .toolUseID = std::nullopt, .outcome = TaskNotice::Outcome::Completed};
  const HookEnvelope start = hook(HookEvent::SubagentStart{.agentID = "a1", .agentType = "x"});

  SessionCore core = working();
  core.apply(start, at(1));
  ASSERT_TRUE(core.read(std::nullopt, {line(TranscriptEntry::TaskNotification{.notice = notice})},
                        std::nullopt, at(5)));
  ASSERT_EQ(core.agents().runningCount(), 0);
  // The agent's end is the time passed to the read, which lets the last check below tell a second
  // application, at 9, from this one.
  EXPECT_EQ(core.agents().agents[0].endedAt, at(5));

  // A new process meets an agent of the same id: later reads of the same log
  // do not apply the old notice to it.
  core.processStarted(at(6));
  core.apply(start, at(7));
  ASSERT_TRUE(core.read(std::nullopt, {userLine("u1")}, std::nullopt, at(8)));
  EXPECT_EQ(core.agents().runningCount(), 1);

  // A log built anew applies every notice it holds.
  core.show(ChatLog::empty().skipping(0).appending(
                std::vector<TranscriptEntry>{TranscriptEntry::TaskNotification{.notice = notice}}),
            at(9));
  EXPECT_EQ(core.agents().runningCount(), 0);
  EXPECT_EQ(core.agents().agents[0].endedAt, at(9));
}

// ---- Real hooks and transcript written by the Claude Code CLI (set A) ----

std::filesystem::path corpus() { return recordings::sharedCorpus(); }

// A line that does not decode fails the test but is skipped, so the rest still loads. A file that
// cannot be opened gives an empty list.
std::vector<HookEnvelope> realHooks(const std::string& scenario) {
  std::ifstream in(corpus() / "hooks" / (scenario + ".jsonl"));
  std::vector<HookEnvelope> out;
  std::string text;
  while (std::getline(in, text)) {
    // Cuts the body out of the record as text. The marker is 8 characters long and the last brace
    // of the line closes the record, so the body must be its last field. In {"body": {"a":1}} the
    // marker starts at 1 and the last brace is at 16, which leaves 16 - 1 - 8 = 7 characters:
    // {"a":1}.
    const std::size_t start = text.find(R"("body": )");
    auto decoded = HookEnvelope::decode(text.substr(start + 8, text.rfind('}') - start - 8));
    if (decoded.isError()) {
      ADD_FAILURE() << "hook did not decode: " << text.substr(0, 200);
      continue;
    }
    out.push_back(decoded.value());
  }
  return out;
}

std::vector<ChatLog::Line> realTranscript(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::vector<ChatLog::Line> out;
  std::string text;
  while (std::getline(in, text)) {
    // getline drops the newline, so one byte is added back to keep the count in step with the
    // file.
    out.push_back(ChatLog::Line{.entries = TranscriptParser::parseLine(text),
                                .bytes = static_cast<std::int64_t>(text.size() + 1)});
  }
  return out;
}

TEST(SessionCoreRecorded, BackgroundSubagentSession) {
  const std::vector<HookEnvelope> hooks = realHooks("06-subagent");
  ASSERT_FALSE(hooks.empty());
  SessionCore core;
  core.processStarted(at(0));
  double second = 0;
  int stops = 0;
  for (const HookEnvelope& envelope : hooks) {
    SCOPED_TRACE(second);
    if (envelope.transcriptPath) core.follow(*envelope.transcriptPath);
    // Each hook gets its own second, counted from 1, so a time kept in the core tells which hook
    // set it.
    const auto change = core.apply(envelope, at(second += 1));
    // The counter moves only on Stop hooks, because the right side runs only when the left side
    // holds. The block is therefore entered once, at the first Stop.
    if (envelope.event.is<HookEvent::Stop>() && ++stops == 1) {
      // The helper runs on after the first turn.
      EXPECT_EQ(change.current, SessionDisplay(SessionDisplay::Finished{}));
      EXPECT_EQ(core.state().background.size(), 1u);
      EXPECT_EQ(core.agents().runningCount(), 1);
    }
    if (stops == 1 && envelope.agentID) {
      // Its hooks never reopen the finished turn.
      EXPECT_EQ(change.current, SessionDisplay(SessionDisplay::Finished{}));
    }
  }
  EXPECT_EQ(stops, 2);
  EXPECT_EQ(core.lastMessage(), "The helper reported back: ALPHA-COUNT-DONE.");
  EXPECT_EQ(core.state().display(), SessionDisplay(SessionDisplay::Finished{}));
  EXPECT_EQ(core.agents().runningCount(), 0);

  const auto read =
      core.read(std::nullopt,
                realTranscript(corpus() / "transcripts/06-subagent/projects/-tmp-fx-wsA-subagent/"
                                          "fff855b7-6063-40f3-b483-7800d93cb0f6.jsonl"),
                ChatLog::Limit::node, at(100));
  ASSERT_TRUE(read);
  EXPECT_FALSE(read->endedByInterrupt);
  EXPECT_FALSE(core.chat().items().empty());
  EXPECT_FALSE(core.chat().taskNotices().empty());
  // The transcript's notice names the agent the hooks already closed.
  EXPECT_EQ(core.agents().agents.size(), 1u);
  // The ninth hook closed the agent. Had the notice closed it again, the time would be 100, the
  // time of the read.
  EXPECT_EQ(core.agents().agents[0].endedAt, at(9));
}

TEST(SessionCoreRecorded, EveryScenarioEndsWithoutOpenPermissions) {
  for (const char* scenario :
       {"01-oneshot-text", "02-thinking-text", "03-bash-hooks", "04-write-edit", "05-tasks",
        "06-subagent", "07-askuserquestion", "08-interactive"}) {
    SCOPED_TRACE(scenario);
    SessionCore core;
    core.processStarted(at(0));
    bool asked = false;
    for (const HookEnvelope& envelope : realHooks(scenario)) {
      core.apply(envelope, at(1));
      // Remembers whether a request was seen at all. Without it, a count of 0 at the end of the
      // interactive run would also fit a recording in which nothing was asked.
      asked = asked || envelope.event.is<HookEvent::PermissionRequest>();
    }
    EXPECT_EQ(core.state().pendingPermissions, 0);
    EXPECT_EQ(core.state().display(), SessionDisplay(SessionDisplay::Finished{}));
    // Manual mode is "default" in the hooks; the question run was in auto mode.
    const bool autoMode = std::string_view(scenario) == "07-askuserquestion";
    EXPECT_EQ(core.permissionMode(), autoMode ? PermissionMode::Auto : PermissionMode::Manual);
    if (std::string_view(scenario) == "08-interactive") {
      EXPECT_TRUE(asked);
    }
  }
}

}  // namespace
}  // namespace varnel::core
