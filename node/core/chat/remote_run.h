#pragma once
// RemoteRun: the node's tools that run a command on another PC, as the session
// model names them: their full tool names, the answer record read back from a
// tool result, and the one-line titles and permission texts of a call.
//
// The agent calls the tools through the node's MCP server, so the transcript
// records them as "mcp__varnel__" followed by the tool's own name.
//
//   RemoteRun::title(RemoteRun::runTool, input)   // {"machine":"Desk","command":"make"}
//   // "Desk · make"
//   RemoteRun::permissionText(RemoteRun::runTool, input)->korean()
//   // "Desk에서 실행: make"
//
// Thread safety: pure functions and plain values; safe from any thread.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/coding.h"
#include "base/json/wire_json.h"
#include "node/wire/vocabulary/wire_text.h"

namespace varnel::core {

struct ChatTool;

namespace RemoteRun {

inline constexpr std::string_view runTool = "mcp__varnel__varnel_run";
inline constexpr std::string_view waitTool = "mcp__varnel__varnel_run_wait";
inline constexpr std::string_view stopTool = "mcp__varnel__varnel_run_stop";
inline constexpr std::array<std::string_view, 3> tools{runTool, waitTool, stopTool};
// Exact, case-sensitive.
bool isTool(std::string_view name);

// One answer of the run tools.
struct Result {
  enum class State : std::uint8_t { Running, Done, TimedOut, Stopped };

  State state = State::Running;
  // The run's handle, which the wait and stop tools take.
  std::optional<std::string> run{};
  // Display name of the PC that runs the command.
  std::string machine{};
  std::string command{};
  std::optional<std::int64_t> exitCode{};
  // Whole seconds since the run started.
  std::int64_t elapsed = 0;
  // Output gathered since the previous answer.
  std::string output{};
  // Bytes of output dropped because the buffer was full.
  std::int64_t truncated = 0;
  // An English hint for the agent.
  std::optional<std::string> next{};

  // "running", "done", "timedOut", "stopped".
  static std::string_view rawValue(State state);
  static std::optional<State> stateFromRaw(std::string_view raw);

  // The record a tool's answer holds: the text must begin with "{" and be a JSON
  // object with a known "state" and string "machine" and "command"; nothing
  // otherwise (a plain error sentence, for one). Other members are lenient:
  // absent or of another kind, they take their empty value.
  static std::optional<Result> parse(std::string_view text);

  // The run failed: timed out, or done without an exit code of 0.
  bool isFailure() const;

  // The answer the agent reads: one JSON object, sorted keys, "/" not escaped,
  // absent fields left out; "{}" when it cannot be written.
  std::string json() const;

  bool operator==(const Result&) const = default;
};

// The answer's JSON form (the coding kit's): "running", "done", "timedOut", "stopped", and
// the record's members by their names above ("truncated" as "truncatedBytes").
std::span<const base::EnumName<Result::State>> enumNames(Result::State);
void wireDecode(const base::WireJSON& value, const base::CodingOptions& options, Result& out);

// The title of a call by name and input: for runTool the trimmed "machine" and
// "command" that are not empty, joined with " · " (the empty text when both
// are); nothing for every other tool, the wait and stop tools included.
std::optional<std::string> title(std::string_view name, const base::WireJSON& input);
// The title of a call in the chat: a run tool whose result parses shows the
// result's machine and command; otherwise as title(name, input).
std::optional<std::string> title(const ChatTool& tool);

// The permission card's body for runTool: "remoteRun.title" with the trimmed
// "machine" and "command"; nothing for other tools or a blank machine.
std::optional<wire::WireText> permissionText(std::string_view name, const base::WireJSON& input);
// The card's title for runTool: the Korean body, else the trimmed command;
// nothing for other tools or when neither exists.
std::optional<std::string> permissionTitle(std::string_view name, const base::WireJSON& input);

// Output characters shown in the chat.
inline constexpr std::size_t displayLimit = 16000;
// For a run tool whose answer is a result record: the wire text of the result
// ("remoteRun.result"); nothing otherwise.
std::optional<wire::WireText> resultText(std::string_view name, std::string_view answer);
// For a run tool whose answer is a result record: the chat text (the Korean
// state line, the dropped-output note and the output); nothing otherwise.
std::optional<std::string> displayResult(std::string_view name, std::string_view answer);

}  // namespace RemoteRun

}  // namespace varnel::core
