#pragma once
// RemoteCopy: the node's tools that copy files between this PC and another, as
// the session model names them: their full tool names, the answer record read
// back from a tool result, and the one-line titles and permission texts of a
// call.
//
//   RemoteCopy::line(RemoteCopy::Direction::Get, "Desk", {"report.txt"})
//   // "Desk → report.txt"
//   RemoteCopy::names({"C:\\", "/home/a/docs/"})   // "C:, docs"
//
// Thread safety: pure functions and plain values; safe from any thread.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/coding.h"
#include "base/json/wire_json.h"
#include "node/wire/vocabulary/wire_text.h"

namespace varnel::core::RemoteCopy {

inline constexpr std::string_view putTool = "mcp__varnel__varnel_put_files";
inline constexpr std::string_view getTool = "mcp__varnel__varnel_get_files";
inline constexpr std::string_view waitTool = "mcp__varnel__varnel_files_wait";
inline constexpr std::array<std::string_view, 3> tools{putTool, getTool, waitTool};
// Exact, case-sensitive.
bool isTool(std::string_view name);

// File paths a chat text lists.
inline constexpr std::size_t displayedFiles = 50;

// Put: files move to the other PC. Get: files come from it to this one.
enum class Direction : std::uint8_t { Put, Get };
// "put", "get".
std::string_view rawValue(Direction direction);

// One answer of the copy tools.
struct Result {
  enum class State : std::uint8_t { Copying, Done };

  struct File {
    std::string from{};
    std::string path{};
    bool isFolder = false;
    bool operator==(const File&) const = default;
  };

  State state = State::Copying;
  Direction direction = Direction::Put;
  // The copy's handle, which the wait tool takes.
  std::string transfer{};
  // Display name of the other PC.
  std::string machine{};
  // The paths the agent asked to copy.
  std::vector<std::string> paths{};
  // The destination folder.
  std::string folder{};
  std::vector<File> files{};
  std::vector<std::string> skipped{};
  std::vector<std::string> failed{};
  std::int64_t bytes = 0;
  std::optional<std::int64_t> total{};
  std::int64_t elapsed = 0;
  // The PC the files are taken from, when the call named one.
  std::optional<std::string> source{};
  std::optional<std::string> next{};

  // "copying", "done".
  static std::string_view rawValue(State state);
  static std::optional<State> stateFromRaw(std::string_view raw);

  // The record a tool's answer holds: the text must begin with "{" and be a JSON
  // object with known "state" and "direction" and string "transfer" and
  // "machine"; nothing otherwise. Other members are lenient: unreadable file
  // entries are skipped, other members of the wrong kind take their empty value.
  static std::optional<Result> parse(std::string_view text);

  // The answer the agent reads: one JSON object, sorted keys, "/" not escaped;
  // "{}" when it cannot be written.
  std::string json() const;

  bool operator==(const Result&) const = default;
};

// The answer's JSON form (the coding kit's): "put"/"get", "copying"/"done", and the
// record's members by their names above ("isFolder" as "folder", written only when true).
std::span<const base::EnumName<Direction>> enumNames(Direction);
std::span<const base::EnumName<Result::State>> enumNames(Result::State);
void wireDecode(const base::WireJSON& value, const base::CodingOptions& options, Result::File& out);
base::WireJSON wireEncode(const Result::File& value, const base::CodingOptions& options);
void wireDecode(const base::WireJSON& value, const base::CodingOptions& options, Result& out);

// The shown name of one path: its last part ("docs" for "/home/a/docs/"), or the
// whole trimmed path for a drive ("C:"), "~" or a path without parts.
std::string displayName(std::string_view path);
// The shown names of the first three paths joined with ", ", then ", …" when
// there are more; the empty text for none.
std::string names(const std::vector<std::string>& paths);
// One line for a copy: "Desk ← a.txt" (put), "Desk → a.txt" (get); the names
// alone without a machine, the machine alone without names.
std::string line(Direction direction, std::string_view machine,
                 const std::vector<std::string>& paths);

// The string elements of the input's "paths" array (nothing else counts).
std::vector<std::string> pathArguments(const base::WireJSON& input);

// The title of a put or get call from its input (line of its trimmed "machine"
// and its paths); nothing for the wait tool and every other tool.
std::optional<std::string> title(std::string_view name, const base::WireJSON& input);
// The permission card's body for put and get: "remoteCopy.putTitle" or
// "remoteCopy.getTitle" with the trimmed machine and the names of the paths;
// nothing for other tools or a blank machine.
std::optional<wire::WireText> permissionText(std::string_view name, const base::WireJSON& input);
// The card's title for put and get: the Korean body, else the names of the
// paths; nothing for other tools.
std::optional<std::string> permissionTitle(std::string_view name, const base::WireJSON& input);

// For a copy tool whose answer is a result record: the wire text of the result
// ("remoteCopy.result"); nothing otherwise.
std::optional<wire::WireText> resultText(std::string_view name, std::string_view answer);
// For a copy tool whose answer is a result record: the chat text (the Korean state
// line, at most 50 paths, what was left out and what failed); nothing otherwise.
std::optional<std::string> displayResult(std::string_view name, std::string_view answer);

}  // namespace varnel::core::RemoteCopy
