#pragma once
// HookEnvelope: one hook request of a Claude Code session, decoded.
//
// Where the input comes from: for every hook event the agent posts one JSON
// object to the node's hook route; the router hands the body's bytes to
// HookEnvelope::decode. The envelope says which agent session (and subagent) the
// event belongs to and what happened (HookEvent): a prompt, a tool call before or
// after it ran, a permission request, a notice, a subagent starting or stopping,
// the turn ending.
//
//   auto decoded = HookEnvelope::decode(
//       R"({"hook_event_name":"Stop","session_id":"s1"})");
//   // decoded.value().event == HookEvent::Stop{}  (no message, no tasks)
//
// The reading is strict about the body's basic shape (an object with the event
// name and session id as strings) and lenient about everything else: unknown
// keys are passed over, a known key whose value is of another JSON kind reads
// as absent (a newer agent may send a member in a richer form), an event
// without the values it needs becomes HookEvent::Other, and "tool_response" of
// any shape is accepted.
//
// Thread safety: plain values; decode is a pure function, safe from any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/json/coding.h"
#include "base/json/wire_json.h"
#include "base/one_of.h"
#include "base/result.h"
#include "node/core/agent/background_task.h"

namespace varnel::core {

// The few facts the node takes from a tool's response. Only responses that name
// a subagent ("agentId") are summarised; every other response gives the empty
// summary.
struct ToolResponseSummary {
  bool hasAgentID = false;
  std::optional<std::string> agentID{};
  std::optional<std::string> status{};
  bool isAsync = false;
  // The "text" of every content block of type "text", in order.
  std::vector<std::string> texts{};

  // Never fails: members of the wrong kind give their empty value, a content
  // list with any unreadable block gives no texts.
  static ToolResponseSummary read(const base::WireJSON& response);

  bool operator==(const ToolResponseSummary&) const = default;
};

// How a call that launched a subagent ended.
struct AgentOutcome : base::OneOf<AgentOutcome> {
  // The subagent ran to its end within the call; its final text, when any.
  struct Finished {
    std::optional<std::string> lastMessage{};
    bool operator==(const Finished&) const = default;
  };
  // The subagent keeps running on its own.
  struct LaunchedInBackground {
    bool operator==(const LaunchedInBackground&) const = default;
  };

  using Value = std::variant<Finished, LaunchedInBackground>;
  Value value;

  AgentOutcome() = default;
  template <class Case>
  requires std::is_constructible_v<Value, Case&&> AgentOutcome(Case&& outcome)
      : value(std::forward<Case>(outcome)) {}  // NOLINT: a case

  // Text with which an asynchronous launch answers the call.
  static constexpr std::string_view kAsyncLaunchPrefix = "Async agent launched";

  // The outcome a tool response reports: in the background when the response
  // says the launch was asynchronous (by flag, status or text), finished when its
  // status is "completed"; nothing otherwise.
  static std::optional<AgentOutcome> read(const ToolResponseSummary& summary);

  bool operator==(const AgentOutcome&) const = default;
};

// One use of a tool by the agent, as the tool hooks carry it.
struct ToolCall {
  std::string name{};
  std::optional<std::string> toolUseID{};
  // The tool's input; JSON null when the body has none.
  base::WireJSON input{};
  // For a call that started a subagent: the subagent's id from the response.
  std::optional<std::string> spawnedAgentID{};
  std::optional<AgentOutcome> spawnedAgentOutcome{};

  bool operator==(const ToolCall&) const = default;
};

// The hook's event with its payload.
struct HookEvent : base::OneOf<HookEvent> {
  struct SessionStart {
    std::optional<std::string> source{};
    bool operator==(const SessionStart&) const = default;
  };
  struct UserPromptSubmit {
    std::string prompt{};
    bool operator==(const UserPromptSubmit&) const = default;
  };
  struct PreToolUse {
    ToolCall call{};
    bool operator==(const PreToolUse&) const = default;
  };
  struct PostToolUse {
    ToolCall call{};
    bool operator==(const PostToolUse&) const = default;
  };
  struct PostToolUseFailure {
    ToolCall call{};
    bool operator==(const PostToolUseFailure&) const = default;
  };
  struct PermissionRequest {
    std::string toolName{};
    // JSON null when the body has no tool input.
    base::WireJSON input{};
    bool operator==(const PermissionRequest&) const = default;
  };
  struct Notification {
    // Empty when the body has none.
    std::string message{};
    std::optional<std::string> type{};
    bool operator==(const Notification&) const = default;
  };
  struct SubagentStart {
    std::string agentID{};
    std::string agentType{};
    bool operator==(const SubagentStart&) const = default;
  };
  struct SubagentStop {
    std::string agentID{};
    // Empty for the agent that compacts the conversation, which stops without
    // ever having started.
    std::string agentType{};
    std::optional<std::string> transcriptPath{};
    std::optional<std::string> lastMessage{};
    bool operator==(const SubagentStop&) const = default;
  };
  struct Stop {
    std::optional<std::string> lastMessage{};
    std::vector<BackgroundTask> backgroundTasks{};
    bool operator==(const Stop&) const = default;
  };
  struct StopFailure {
    std::optional<std::string> error{};
    bool operator==(const StopFailure&) const = default;
  };
  // An event this decoder does not know, or a known one without the values it
  // needs; `name` is the raw event name.
  struct Other {
    std::string name{};
    bool operator==(const Other&) const = default;
  };
  struct PreCompact {
    bool operator==(const PreCompact&) const = default;
  };
  struct PostCompact {
    bool operator==(const PostCompact&) const = default;
  };
  struct SessionEnd {
    bool operator==(const SessionEnd&) const = default;
  };

  using Value =
      std::variant<SessionStart, UserPromptSubmit, PreToolUse, PostToolUse, PostToolUseFailure,
                   PermissionRequest, Notification, SubagentStart, SubagentStop, Stop, StopFailure,
                   Other, PreCompact, PostCompact, SessionEnd>;
  Value value;

  HookEvent() : value(Other{}) {}
  template <class Case>
  requires std::is_constructible_v<Value, Case&&> HookEvent(Case&& event)
      : value(std::forward<Case>(event)) {}  // NOLINT: a case

  bool operator==(const HookEvent&) const = default;
};

// One decoded hook request.
struct HookEnvelope {
  // The agent's own session id ("session_id").
  std::string sessionID{};
  std::optional<std::string> transcriptPath{};
  std::optional<std::string> cwd{};
  // The subagent that fired the hook; absent for the main session.
  std::optional<std::string> agentID{};
  std::optional<std::string> agentType{};
  // The agent's current permission mode, in its own word.
  std::optional<std::string> permissionMode{};
  HookEvent event{};

  // Decodes one hook body (the bytes of one JSON text). Fails, with the failing
  // key as the error's path, when the body is not JSON, not an object, or lacks
  // "hook_event_name" or "session_id" as strings. Any other known key with a
  // value of another JSON kind, or JSON null, counts as absent. Pure.
  static base::Result<HookEnvelope, base::DecodeError> decode(std::string_view body);

  bool operator==(const HookEnvelope&) const = default;
};

}  // namespace varnel::core
