#pragma once
// Chat items: one session's chat as clients see it, item by item (the user's
// prompts, the agent's replies and thoughts, tool calls with their results and
// patches, slash and shell commands with output, interruptions, API errors and
// compaction marks), and the small records that travel beside them: inputs that
// have not reached the transcript yet, inputs recorded from it, and logged
// background-task notices.
//
// The chat log (chat_log.h) makes the items from transcript entries; segments,
// file changes, tool summaries and publishing read them.
//
//   ChatItem item = ChatItem::User{.id = "u1", .text = "hello"};
//   item.id();   // "u1"
//   ChatItem tool = ChatTool{.id = "a1#0", .toolUseID = "toolu_1", .name = "Bash"};
//   tool.id();   // "a1#0" (never the tool use id)
//
// Thread safety: plain values.

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/json/wire_json.h"
#include "base/one_of.h"
#include "node/core/agent/text_diff.h"
#include "node/core/agent/transcript_entry.h"

namespace varnel::core {

// One tool call, later joined by its result and file patch.
struct ChatTool {
  // The item id (the transcript entry's id).
  std::string id{};
  // The agent's tool-use identifier, which the result and the patch name.
  std::string toolUseID{};
  // As the agent calls it: "Edit", "Bash", "mcp__varnel__varnel_run", ...
  std::string name{};
  // The input object as the agent sent it.
  base::WireJSON input{};
  // None while the call runs.
  std::optional<ToolResultContent> result{};
  // False until a result arrives.
  bool isError = false;
  // The patch the transcript reported for this call; empty when none.
  std::vector<DiffHunk> patch{};

  bool operator==(const ChatTool&) const = default;
};

struct ChatItem : base::OneOf<ChatItem> {
  // A prompt the user gave the agent.
  struct User {
    std::string id{};
    std::string text{};
    bool operator==(const User&) const = default;
  };
  // A reply text of the agent.
  struct Assistant {
    std::string id{};
    std::string text{};
    bool operator==(const Assistant&) const = default;
  };
  // A thinking text of the agent.
  struct Thought {
    std::string id{};
    std::string text{};
    bool operator==(const Thought&) const = default;
  };
  // A slash command with its arguments.
  struct Command {
    std::string id{};
    std::string name{};
    std::string args{};
    bool operator==(const Command&) const = default;
  };
  // The output of a local command.
  struct CommandOutput {
    std::string id{};
    std::string text{};
    bool operator==(const CommandOutput&) const = default;
  };
  // A shell command the user ran from the agent's input box (without "! ").
  struct ShellCommand {
    std::string id{};
    std::string command{};
    bool operator==(const ShellCommand&) const = default;
  };
  // The user interrupted the turn.
  struct Interrupted {
    std::string id{};
    bool operator==(const Interrupted&) const = default;
  };
  // An error of the agent's model service.
  struct ApiError {
    std::string id{};
    std::string text{};
    bool operator==(const ApiError&) const = default;
  };
  // The conversation was compacted here.
  struct CompactBoundary {
    std::string id{};
    bool operator==(const CompactBoundary&) const = default;
  };

  using Value = std::variant<User, Assistant, Thought, ChatTool, Command, CommandOutput,
                             ShellCommand, Interrupted, ApiError, CompactBoundary>;
  Value value;

  ChatItem() : value(Interrupted{}) {}
  template <class Case>
  requires std::is_constructible_v<Value, Case&&> ChatItem(Case&& item)
      : value(std::forward<Case>(item)) {}  // NOLINT: a case

  // The item's identifier, unique within one chat log; for a tool, the
  // ChatTool's id.
  const std::string& id() const;

  bool operator==(const ChatItem&) const = default;
};

// An input meant for the agent that its transcript does not show yet.
struct PendingInput {
  std::string id{};
  std::string text{};
  // Sending it failed.
  bool failed = false;
  bool operator==(const PendingInput&) const = default;
};

// A user input that the chat log recorded from the transcript.
struct RecordedInput {
  // Increasing within one log.
  std::int64_t serial = 0;
  std::string text{};
  bool operator==(const RecordedInput&) const = default;
};

// A background-task notice that the chat log kept.
struct LoggedTaskNotice {
  // Increasing within one log.
  std::int64_t serial = 0;
  TaskNotice notice{};
  bool operator==(const LoggedTaskNotice&) const = default;
};

}  // namespace varnel::core
