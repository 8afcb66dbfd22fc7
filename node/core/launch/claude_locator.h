#pragma once
// ClaudeLocator: where the agent program may lie, in the order the places are
// tried; TranscriptLocator: the agent's JSONL transcript of a session under its
// projects folder.
//
//   auto claude = ClaudeLocator::locate(home, getenv("PATH"), isExecutable);
//   auto transcript = TranscriptLocator::find(sessionID, home + "/.claude/projects", cwd);
//
// On Linux the agent is "claude" in ~/.local/bin, then in every folder of PATH.
//
// Thread safety: pure functions; find() reads the file system (blocking I/O).

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/uuid.h"

namespace varnel::core {

namespace ClaudeLocator {

// "<home>/.local/bin/claude", then "<dir>/claude" for every folder of PATH
// (":"-separated, empty pieces skipped, quotes, spaces and trailing "/" trimmed),
// without repeats.
std::vector<std::string> candidates(std::string_view home, const std::optional<std::string>& path);
// The first candidate the predicate accepts; it is asked once per candidate, in
// order, and no further after the first yes.
std::optional<std::string> locate(std::string_view home, const std::optional<std::string>& path,
                                  const std::function<bool(const std::string&)>& isExecutable);

}  // namespace ClaudeLocator

namespace TranscriptLocator {

// The agent's project folder name of a working folder: every scalar that is not
// an ASCII letter or digit becomes "-".
std::string projectFolderName(std::string_view folder);
// "<id in lower case>.jsonl" in the working folder's project folder, else in the
// first project folder (in listing order) that holds it; nothing otherwise.
std::optional<std::string> find(const base::Uuid& sessionID, std::string_view projectsRoot,
                                const std::optional<std::string>& folder);

}  // namespace TranscriptLocator
}  // namespace varnel::core
