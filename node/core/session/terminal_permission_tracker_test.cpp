/*
 * Checks which open requests a hook or an answer from the node takes off the tracker, and which
 * signals come out in what order. signals() and answered() leave their tracker unchanged and
 * return a new one, so a test can apply several events to the same starting value and compare the
 * results independently.
 */
#include "node/core/session/terminal_permission_tracker.h"

#include <gtest/gtest.h>

namespace varnel::core {
namespace VARNEL_UNITY_ID {

// Without an agentID the hook comes from the main agent, which the tracker stores as nullopt.
HookEnvelope hook(HookEvent event, std::optional<std::string> agentID = std::nullopt) {
  return HookEnvelope{.sessionID = "s", .agentID = std::move(agentID), .event = std::move(event)};
}

const HookEvent kRequest = HookEvent::PermissionRequest{.toolName = "Bash"};
const HookEvent kPre = HookEvent::PreToolUse{.call = {.name = "Bash"}};
const SessionSignal kResolved = SessionSignal::PermissionResolved{};

SessionSignal hookSignal(const HookEvent& event) { return SessionSignal::Hook{.event = event}; }

TEST(TerminalPermissionTracker, ToolHookOfAnAskingAgentResolvesOneRequest) {
  auto [tracker, signals] = TerminalPermissionTracker::empty().signals(hook(kRequest));
  EXPECT_EQ(signals, std::vector<SessionSignal>{hookSignal(kRequest)});
  std::tie(tracker, signals) = tracker.signals(hook(kRequest));
  // Two requests of the same agent stay two entries; they are not merged.
  ASSERT_EQ(tracker.pendingAgents.size(), 2u);

  // Each event starts from the same two entries, so each must leave one: a tool hook settles a
  // single request, even when its agent has more open.
  for (const HookEvent& event :
       {kPre, HookEvent(HookEvent::PostToolUse{}), HookEvent(HookEvent::PostToolUseFailure{})}) {
    // The events carry no case name, so the index tells which kind failed.
    SCOPED_TRACE(event.value.index());
    const auto [after, out] = tracker.signals(hook(event));
    EXPECT_EQ(after.pendingAgents.size(), 1u);
    EXPECT_EQ(out, (std::vector<SessionSignal>{kResolved, hookSignal(event)}));
  }
}

TEST(TerminalPermissionTracker, AgentsAreToldApart) {
  // The duplicate "a1" shows that one entry goes at a time: its hook turns {nullopt, a1, a1} into
  // {nullopt, a1}.
  const TerminalPermissionTracker tracker{.pendingAgents = {std::nullopt, "a1", "a1"}};
  struct Case {
    const char* name;
    std::optional<std::string> agent;
    std::vector<std::optional<std::string>> left;
    bool resolved;
  };
  const Case cases[] = {
      {"main agent", std::nullopt, {"a1", "a1"}, true},
      {"subagent, first entry", "a1", {std::nullopt, "a1"}, true},
      {"another subagent", "a2", {std::nullopt, "a1", "a1"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [after, out] = tracker.signals(hook(kPre, c.agent));
    EXPECT_EQ(after.pendingAgents, c.left);
    // Two signals are PermissionResolved and the hook; one is the hook alone, for an agent with
    // nothing open.
    EXPECT_EQ(out.size(), c.resolved ? 2u : 1u);
  }
  // Only the main agent has a request open: a subagent's tool hook resolves
  // nothing.
  const TerminalPermissionTracker mainOnly{.pendingAgents = {std::nullopt}};
  EXPECT_EQ(mainOnly.signals(hook(kPre, "a1")).second,
            std::vector<SessionSignal>{hookSignal(kPre)});
}

TEST(TerminalPermissionTracker, StopEmptiesItOtherEventsKeepIt) {
  const TerminalPermissionTracker tracker{.pendingAgents = {std::nullopt, "a1"}};
  for (const HookEvent& event :
       {HookEvent(HookEvent::Stop{}), HookEvent(HookEvent::StopFailure{})}) {
    // A stop clears the subagent's entry as well, although the hook carries no agent id.
    EXPECT_EQ(tracker.signals(hook(event)).first, TerminalPermissionTracker::empty());
  }
  // A notification matches none of the tracker's branches, so it passes through as its own signal.
  const HookEvent other = HookEvent::Notification{.message = "m"};
  const auto [after, out] = tracker.signals(hook(other));
  EXPECT_EQ(after, tracker);
  EXPECT_EQ(out, std::vector<SessionSignal>{hookSignal(other)});
}

// A request rejected at the terminal ends the turn with no hook; the main
// agent's next prompt settles all of its open requests, not a subagent's.
TEST(TerminalPermissionTracker, MainPromptSettlesTheMainAgentsRequests) {
  // The main agent's entries stand on both sides of "a1", so the prompt has to remove them all,
  // not just the first or a neighbouring run.
  const TerminalPermissionTracker tracker{.pendingAgents = {std::nullopt, "a1", std::nullopt}};
  const HookEvent prompt = HookEvent::UserPromptSubmit{.prompt = "next"};
  const auto [after, out] = tracker.signals(hook(prompt));
  EXPECT_EQ(after.pendingAgents, (std::vector<std::optional<std::string>>{"a1"}));
  // One PermissionResolved for each removed entry, so a count of pending permissions drops by two
  // before the prompt itself is applied.
  EXPECT_EQ(out, (std::vector<SessionSignal>{kResolved, kResolved, hookSignal(prompt)}));
  // Without a request of the main agent open, the prompt is just the prompt.
  const auto [same, only] = after.signals(hook(prompt));
  EXPECT_EQ(same, after);
  EXPECT_EQ(only, std::vector<SessionSignal>{hookSignal(prompt)});
}

TEST(TerminalPermissionTracker, AnsweredTakesTheRequestOutOnce) {
  const TerminalPermissionTracker tracker{.pendingAgents = {"a1"}};
  const auto [after, signals] = tracker.answered("a1");
  EXPECT_EQ(after, TerminalPermissionTracker::empty());
  EXPECT_EQ(signals, std::vector<SessionSignal>{kResolved});
  // A second answer finds no entry and gives no signal, so the same request cannot be counted down
  // twice.
  EXPECT_TRUE(after.answered("a1").second.empty());
  // The agent's next tool hook no longer counts it down.
  EXPECT_EQ(after.signals(hook(kPre, "a1")).second.size(), 1u);
  // The open request belongs to "a1", so an answer for the main agent resolves nothing.
  EXPECT_TRUE(tracker.answered(std::nullopt).second.empty());
}

}  // namespace
}  // namespace varnel::core
