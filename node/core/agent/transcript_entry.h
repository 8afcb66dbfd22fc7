#pragma once
// Transcript entries: the items read from a Claude Code JSONL transcript.
//
// Claude Code appends one JSON record per line to a session's transcript; the
// node only reads it. TranscriptParser (transcript_parser.h) turns each record
// into zero or more TranscriptEntry values: the user's and the assistant's texts,
// thinking, tool calls and results, file patches, slash and shell commands,
// queue operations, background-task notices and the rest. TranscriptSummary
// describes a whole transcript (ids, first prompt, titles, whether a turn was
// still running at its end).
//
// Entry ids are the record's "uuid" for entries that stand for a whole record,
// and the uuid followed by "#" and the block's position in the content list for
// entries made from blocks ("3f2e…#1"); a record without a uuid gives "" and
// "#1".
//
//   TranscriptEntry entry = TranscriptEntry::UserText{.id = "u1", .text = "hello"};
//   if (const auto* text = entry.as<TranscriptEntry::UserText>()) use(text->text);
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

namespace varnel::core {

// A tool's result as the transcript holds it: a plain string, or a list of
// blocks of which the "text" blocks give the text and every other block its type.
struct ToolResultContent {
  struct Text {
    std::string text;
    bool operator==(const Text&) const = default;
  };
  struct Blocks {
    // The "text" members of the "text" blocks, joined with one line feed.
    std::string text;
    // The "type" of every other block, in order ("unknown" when it has none).
    std::vector<std::string> otherKinds;
    bool operator==(const Blocks&) const = default;
  };

  std::variant<Text, Blocks> value;

  ToolResultContent() = default;
  ToolResultContent(Text text) : value(std::move(text)) {}        // NOLINT: a case
  ToolResultContent(Blocks blocks) : value(std::move(blocks)) {}  // NOLINT: a case

  // The text of either case.
  const std::string& text() const;

  bool operator==(const ToolResultContent&) const = default;
};

// An operation on the queue of inputs the user typed while the agent was busy.
struct QueueOperation : base::OneOf<QueueOperation> {
  // Text was queued; `human` is false when it holds what a program sent (task
  // notifications) rather than what a person typed.
  struct Enqueue {
    std::optional<std::string> text;
    bool human = true;
    bool operator==(const Enqueue&) const = default;
  };
  struct Remove {
    std::optional<std::string> text;
    bool operator==(const Remove&) const = default;
  };
  struct Dequeue {
    bool operator==(const Dequeue&) const = default;
  };
  struct PopAll {
    bool operator==(const PopAll&) const = default;
  };

  using Value = std::variant<Enqueue, Remove, Dequeue, PopAll>;
  Value value;

  QueueOperation() = default;
  template <class Case>
  requires std::is_constructible_v<Value, Case&&> QueueOperation(Case&& operation)
      : value(std::forward<Case>(operation)) {}  // NOLINT: a case

  bool operator==(const QueueOperation&) const = default;
};

// A background task ended.
struct TaskNotice {
  enum class Outcome : std::uint8_t { Completed, Failed, Killed };

  std::string taskID;
  std::optional<std::string> toolUseID;
  Outcome outcome = Outcome::Completed;

  bool operator==(const TaskNotice&) const = default;
};

// One item read from a transcript.
struct TranscriptEntry : base::OneOf<TranscriptEntry> {
  // A prompt or message the user wrote.
  struct UserText {
    std::string id;
    std::string text;
    bool operator==(const UserText&) const = default;
  };
  // Text the assistant wrote.
  struct AssistantText {
    std::string id;
    std::string text;
    bool operator==(const AssistantText&) const = default;
  };
  // A thinking block whose text is empty once trimmed.
  struct Thinking {
    std::string id;
    bool operator==(const Thinking&) const = default;
  };
  // A thinking block with text (the untrimmed text).
  struct Thought {
    std::string id;
    std::string text;
    bool operator==(const Thought&) const = default;
  };
  // A tool call; `input` is JSON null when the block has none.
  struct ToolUse {
    std::string id;
    std::string toolUseID;
    std::string name;
    base::WireJSON input;
    bool operator==(const ToolUse&) const = default;
  };
  // A tool's result.
  struct ToolResult {
    std::string id;
    std::string toolUseID;
    ToolResultContent content;
    bool isError = false;
    bool operator==(const ToolResult&) const = default;
  };
  // The structured patch an edit produced.
  struct FilePatch {
    std::string toolUseID;
    std::vector<DiffHunk> hunks;
    bool operator==(const FilePatch&) const = default;
  };
  // The task a task-creating tool made.
  struct TaskCreated {
    std::string toolUseID;
    std::string taskID;
    bool operator==(const TaskCreated&) const = default;
  };
  // A slash command the user ran: the name as written ("/model"), args possibly
  // empty.
  struct Command {
    std::string id;
    std::string name;
    std::string args;
    bool operator==(const Command&) const = default;
  };
  // Output of a local command or a shell command, terminal escapes removed.
  struct CommandOutput {
    std::string id;
    std::string text;
    bool operator==(const CommandOutput&) const = default;
  };
  // A shell command the user typed.
  struct ShellCommand {
    std::string id;
    std::string command;
    bool operator==(const ShellCommand&) const = default;
  };
  // The user interrupted the agent.
  struct Interrupted {
    std::string id;
    bool operator==(const Interrupted&) const = default;
  };
  // An API error the agent reported.
  struct ApiError {
    std::string id;
    std::string text;
    bool operator==(const ApiError&) const = default;
  };
  // The conversation was compacted here.
  struct CompactBoundary {
    std::string id;
    bool operator==(const CompactBoundary&) const = default;
  };
  // An operation on the queue of inputs typed while the agent was busy.
  struct Queue {
    QueueOperation operation;
    bool operator==(const Queue&) const = default;
  };
  // A background task ended.
  struct TaskNotification {
    TaskNotice notice;
    bool operator==(const TaskNotification&) const = default;
  };
  // The agent's turn took this long.
  struct TurnDuration {
    std::string id;
    double seconds = 0;
    bool operator==(const TurnDuration&) const = default;
  };
  // A line that is not JSON, a message without usable content, or a tool block
  // without its identifiers: only counted.
  struct Malformed {
    bool operator==(const Malformed&) const = default;
  };

  using Value =
      std::variant<UserText, AssistantText, Thinking, Thought, ToolUse, ToolResult, FilePatch,
                   TaskCreated, Command, CommandOutput, ShellCommand, Interrupted, ApiError,
                   CompactBoundary, Queue, TaskNotification, TurnDuration, Malformed>;
  Value value;

  TranscriptEntry() : value(Malformed{}) {}
  template <class Case>
  requires std::is_constructible_v<Value, Case&&> TranscriptEntry(Case&& entry)
      : value(std::forward<Case>(entry)) {}  // NOLINT: a case

  // The payload when the entry is of that case, else nullptr.

  bool operator==(const TranscriptEntry&) const = default;
};

// What a whole transcript says about its session: the first session id and
// working folder found, the first real prompt, the latest titles, and whether the
// session was in the middle of a turn where the file ends. Every field starts
// absent.
struct TranscriptSummary {
  std::optional<std::string> sessionID;
  std::optional<std::string> cwd;
  std::optional<std::string> firstPrompt;
  std::optional<std::string> customTitle;
  std::optional<std::string> aiTitle;
  std::optional<bool> midTurn;

  bool operator==(const TranscriptSummary&) const = default;
};

}  // namespace varnel::core
