#pragma once
// BackgroundTask: one entry of the list of tasks that Claude Code's Stop hook
// reports as still running after the turn (a shell command left in the
// background, a subagent, a workflow, a monitor).
//
// Where it comes from: the hook decoder (hook_envelope.h) builds one from each
// JSON entry of the Stop hook's "background_tasks"; the session state keeps the
// entries that are not Claude Code's own housekeeping. The derived texts feed the
// node's log and a session's activity line.
//
//   BackgroundTask task = BackgroundTask::fromJSON(entry);
//   task.summary();   // "npm run dev", or nothing when the task names no text
//   task.logLine();   // "shell running b12 \"Start the server\""
//
// Thread safety: a plain value.

#include <optional>
#include <string>

#include "base/json/wire_json.h"

namespace varnel::core {

struct BackgroundTask {
  // Description prefixes of the monitors Claude Code runs on its own artifacts.
  static constexpr const char* kArtifactWatchPrefixes[] = {"live updates for artifact ",
                                                           "presence on artifact "};
  // Appended to the log line of a housekeeping task.
  static constexpr const char* kHousekeepingMark = "(Claude Code 자체, 세지 않음)";

  std::optional<std::string> id{};
  // "shell", "workflow", "subagent", "monitor", ...
  std::optional<std::string> type{};
  std::optional<std::string> status{};
  std::optional<std::string> description{};
  // The command of a shell task.
  std::optional<std::string> command{};
  // The name of a workflow task.
  std::optional<std::string> name{};

  // Each field from the member of the same name when it is a JSON string; any
  // other value (a number, a missing member, a value that is not an object)
  // leaves the field absent. Never fails.
  static BackgroundTask fromJSON(const base::WireJSON& value);

  // Bookkeeping Claude Code runs for itself, never shown or counted as the
  // user's work.
  bool isClaudeCodeHousekeeping() const;
  // Agent work whose end matters to the user (subagents, workflows, teammates,
  // cloud sessions).
  bool holdsFinishedNotice() const;
  // The first non-empty line of the command (shell), name (workflow) or
  // description, trimmed and cut to 80 characters (grapheme clusters, ending in
  // "…" when cut); nothing when there is no such text.
  std::optional<std::string> summary() const;
  // "type status id \"description\"" for the node's log, with "?" for what is
  // absent, the description cut to 60 characters, and the housekeeping mark.
  std::string logLine() const;

  bool operator==(const BackgroundTask&) const = default;
};

}  // namespace varnel::core
