#pragma once
// Tool calls and diffs as a client sees them.
//
//   WireTool       one tool call of the agent: names, a one-line title, the shell
//                  command, the result, whether it failed or still runs, the change
//                  it made to a file, the sub-agent it starts
//   WireAgentCall  the sub-agent that a call of "Agent" or "Task" starts
//   WireHunk       one hunk of a unified-style diff: where it starts in the new text
//                  and its lines
//   WireDiffLine   one line of a hunk: context, added or removed
//
// A segment of kind tools holds a run of calls, an edit or agent segment exactly
// one; a permission card shows the change it asks for as hunks. The records carry
// no logic beyond their JSON form and their equality, which decides whether a
// segment is resent: a call whose result arrives or whose diff changes makes its
// segment differ from the copy a client holds.
//
//   WireTool read{.id = "i1", .toolUseID = "toolu_1", .name = "Read",
//                 .displayName = "Read", .title = "src/main.cpp", .running = true};
//   // {"displayName":"Read","id":"i1","isError":false,"name":"Read","running":true,
//   //  "title":"src/main.cpp","titleIsDescription":false,"toolUseID":"toolu_1"}
//
// Reading is strict: a missing required key, a value of the wrong JSON type or an
// unknown diff-line kind fails the record and whatever carries it.
//
// clippedDiff() keeps a call's diff small before it goes out (400 lines and 20000
// user-perceived characters for the whole call); clippedToolText() cuts a command
// or result the same way at 20000 characters.
//
// Thread safety: plain values and pure functions; safe from any thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/coding.h"
#include "node/wire/vocabulary/wire_text.h"

namespace varnel::wire {

struct WireDiffLine {
  enum class Kind {
    Context,  // "context": unchanged, shown for orientation
    Added,    // "added": in the new text only
    Removed,  // "removed": in the old text only
  };
  Kind kind = Kind::Context;
  // The line without its diff marker (the kind carries it).
  std::string text{};

  bool operator==(const WireDiffLine&) const = default;
};
std::span<const base::EnumName<WireDiffLine::Kind>> enumNames(WireDiffLine::Kind);

struct WireHunk {
  // 1-based number of the hunk's first line in the new text; absent when the
  // source of the diff does not say.
  std::optional<std::int64_t> newStart{};
  // Written even when empty.
  std::vector<WireDiffLine> lines{};

  bool operator==(const WireHunk&) const = default;
};

struct WireAgentCall {
  // The call input's "description", when it is a string.
  std::optional<std::string> description{};
  // The call input's "subagent_type", when it is a string.
  std::optional<std::string> type{};

  bool operator==(const WireAgentCall&) const = default;
};

struct WireTool {
  // The chat item that is this call.
  std::string id{};
  // The agent's tool-use id of the call.
  std::string toolUseID{};
  // The tool as the agent names it ("Bash", "Edit", an MCP tool id).
  std::string name{};
  // The tool's name for display.
  std::string displayName{};
  // One line that says what the call does, at most 120 characters.
  std::string title{};
  // True for a shell call whose input has a "description": the title is then that
  // description and `command` shows what runs.
  bool titleIsDescription = false;
  // The shell command, cut by clippedToolText(); absent for other calls.
  std::optional<std::string> command{};
  // The result text, cut by clippedToolText(); absent while the call runs.
  std::optional<std::string> result{};
  bool isError = false;
  // True exactly while `result` is absent.
  bool running = false;
  // The change to a file, clipped; absent when there is no hunk.
  std::optional<std::vector<WireHunk>> diff{};
  // For "Agent" and "Task" calls, even when both of its fields are absent.
  std::optional<WireAgentCall> agent{};
  // Diff lines the clipping left out; absent when it left out none.
  std::optional<std::int64_t> diffOmitted{};
  // The node's own remote-run and remote-copy tools: their result as a
  // localisable text.
  std::optional<WireText> resultText{};

  bool operator==(const WireTool&) const = default;
};

// Budgets of one call's diff.
inline constexpr std::size_t kDiffLineBudget = 400;
inline constexpr std::size_t kDiffCharacterBudget = 20000;
// The longest command or result text sent whole, in user-perceived characters.
inline constexpr std::size_t kToolTextMaxCharacters = 20000;

struct ClippedDiff {
  // The hunks that go out; empty when nothing was taken.
  std::vector<WireHunk> hunks{};
  // Lines left out; absent when the diff fits whole.
  std::optional<std::int64_t> omitted{};
  bool operator==(const ClippedDiff&) const = default;
};

// Walks the hunks and their lines in order, taking a line while fewer than
// kDiffLineBudget lines were taken and some of the kDiffCharacterBudget characters
// are left. A line longer than what is left is cut to it and gets "…", which uses
// the budget up. At the first line that cannot be taken the walk stops: the hunk in
// progress keeps the lines taken so far (dropped when it has none) and `omitted`
// counts its remaining lines and every line of the later hunks. A caller leaves
// WireTool::diff absent when `hunks` comes back empty. Pure.
ClippedDiff clippedDiff(std::span<const WireHunk> hunks);

// A command or result text: whole when it has at most kToolTextMaxCharacters
// characters, else its first kToolTextMaxCharacters followed by "\n…". Pure.
std::string clippedToolText(std::string_view text);

void wireDecode(const base::WireJSON&, const base::CodingOptions&, WireDiffLine&);
base::WireJSON wireEncode(const WireDiffLine&, const base::CodingOptions&);
void wireDecode(const base::WireJSON&, const base::CodingOptions&, WireHunk&);
base::WireJSON wireEncode(const WireHunk&, const base::CodingOptions&);
void wireDecode(const base::WireJSON&, const base::CodingOptions&, WireAgentCall&);
base::WireJSON wireEncode(const WireAgentCall&, const base::CodingOptions&);
void wireDecode(const base::WireJSON&, const base::CodingOptions&, WireTool&);
base::WireJSON wireEncode(const WireTool&, const base::CodingOptions&);

}  // namespace varnel::wire
