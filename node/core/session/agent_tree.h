#pragma once
// AgentTree: the subagents one Claude Code process has launched: which exist,
// who launched each, what each runs now and how each ended.
//
// Where the input comes from: every hook request of the session (tool use,
// subagent start and stop, the main agent's stop) and every background-task
// notice read from its transcript. The session core also stops the agents when
// the user interrupts the turn or the process exits, and starts over from
// AgentTree::empty() when a new agent process starts.
//
// Claude Code launches a subagent with an "Agent" (older: "Task") tool call, and
// the tree sees that launch three times: the caller's PreToolUse, the new agent's
// SubagentStart (which carries only the agent's id and type) and the caller's
// PostToolUse (or PostToolUseFailure) when the call returns. The launching call
// waits in `unclaimed` until one of the other two joins it to its agent: by tool
// use id, by agent type, or by arrival order.
//
//   AgentTree tree = AgentTree::empty()
//       .applying(preToolUseOfAnAgentCall, t0)    // unclaimed: the call
//       .applying(subagentStart, t1);              // agents: one running node
//   tree.runningCount();                           // 1
//
// Nothing here fails: hooks that name unknown agents either create the node or
// are ignored. The caller passes the time of each change; nothing reads a clock.
//
// Thread safety: plain values; every function is pure.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/date.h"
#include "node/core/agent/hook_envelope.h"
#include "node/core/agent/transcript_entry.h"

namespace varnel::core {

// One subagent.
struct AgentNode {
  enum class Status : std::uint8_t { Running, Finished, Interrupted };

  // The agent id Claude Code gives the subagent in its hooks.
  std::string id{};
  std::string type{};
  // The agent that made the launching call; absent when the main session made
  // it or when no launching call was joined.
  std::optional<std::string> parentID{};
  // Tool use id and "description" input of the launching call.
  std::optional<std::string> toolUseID{};
  std::optional<std::string> description{};
  Status status = Status::Running;
  // Goes on running after its launching call returned.
  bool runsInBackground = false;
  base::Date startedAt{};
  // When it left Running.
  std::optional<base::Date> endedAt{};
  // Tool calls the agent has started.
  std::int64_t toolCount = 0;
  // Started and not yet finished, oldest first.
  std::vector<ToolCall> runningTools{};
  // From its stop hook or from the outcome of its launching call.
  std::optional<std::string> lastMessage{};
  // Its own transcript file, from its stop hook.
  std::optional<std::string> transcriptPath{};

  // The most recently started tool still running; nullptr when none runs. Valid
  // while the node lives unchanged.
  const ToolCall* currentTool() const;
  // Seconds from startedAt to endedAt, or to `now` while it runs.
  double elapsed(base::Date now) const;

  bool operator==(const AgentNode&) const = default;
};

// An agent-launching call not yet joined to its agent.
struct AgentCall {
  std::string toolUseID{};
  // Absent for the main session.
  std::optional<std::string> callerID{};
  // The requested agent type.
  std::string type{};
  std::optional<std::string> description{};
  // The call asked to run the agent in the background.
  bool background = false;

  bool operator==(const AgentCall&) const = default;
};

struct AgentTree {
  // One line of the flattened tree; depth 0 for top-level agents.
  struct Row {
    AgentNode node{};
    std::int64_t depth = 0;
    bool operator==(const Row&) const = default;
  };

  // The most launching calls kept waiting for their agent; older ones are
  // dropped.
  static constexpr std::size_t maxUnclaimed = 32;

  // Every subagent seen in this process run, in order of creation; ids are
  // unique.
  std::vector<AgentNode> agents{};
  // The main session's tool calls started and not yet finished, oldest first.
  std::vector<ToolCall> mainTools{};
  // Launching calls whose agent has not been joined yet, oldest first.
  std::vector<AgentCall> unclaimed{};
  // Launching calls that returned with the agent running in the background
  // before the agent's start hook arrived, by agent id.
  std::map<std::string, AgentCall, std::less<>> announced{};

  // All collections empty.
  static const AgentTree& empty();

  // The tree after one hook request arrived at `at`. Only tool use, subagent
  // start and stop, Stop and StopFailure change it. A Stop or StopFailure ends
  // every main-session tool call still listed; a SubagentStop of an unknown
  // agent makes a finished node, unless it names no type (the compaction's
  // summary, which is no agent of the session).
  AgentTree applying(const HookEnvelope& envelope, base::Date at) const;
  // The hook is such a stop of an agent the tree never saw start and that names
  // no type: the agent's own housekeeping, no work of the session's.
  bool isHousekeepingStop(const HookEvent& event) const;
  // The tree after a background-task notice: closes the running agent it names.
  AgentTree applying(const TaskNotice& notice, base::Date at) const;
  // After the user interrupted the turn: foreground agents that still run are
  // closed as Interrupted; background agents run on.
  AgentTree interrupted(base::Date at) const;
  // At process exit: every agent that still runs is closed as Interrupted.
  AgentTree ended(base::Date at) const;

  // Depth first, children under their parent; at every level the groups that
  // hold a running agent come first, each kind in order of creation. An agent
  // whose parent is unknown is listed at the top; one whose parent chain runs
  // into a cycle is not listed.
  std::vector<Row> rows() const;
  // Agents whose status is Running, background agents included.
  std::int64_t runningCount() const;
  // The first agent launched by that tool call; nullptr when none. Valid while
  // the tree lives unchanged.
  const AgentNode* agentForToolUseID(std::string_view toolUseID) const;

  bool operator==(const AgentTree&) const = default;
};

}  // namespace varnel::core
