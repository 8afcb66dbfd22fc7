#pragma once
// HistoryFiles: every conversation transcript of the agent on this PC, one per conversation,
// newest first. The agent keeps one "<conversation id>.jsonl" per conversation in a folder
// per project under its projects folder; the walk goes exactly one level below each root
// (so subagent transcripts in deeper folders are never met) and reads only folder entries
// and file attributes, never a transcript.
//
//   auto files = HistoryFiles::list({HistoryFiles::projectsFolder(environment, home)});
//
// Thread safety: pure functions over the file system; blocking, safe from any thread. Run
// them on the blocking pool, never on an actor.
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/date.h"
#include "base/uuid.h"

namespace varnel::kit {

struct HistoryFile {
  base::Uuid conversation;  // from the file name
  std::filesystem::path path;
  std::uint64_t size = 0;   // 0 when the file system gives none
  base::Date modified;      // the distant past when the file system gives none
  bool operator==(const HistoryFile&) const = default;
};

namespace HistoryFiles {

// The projects folders' transcripts: for each root in order, each of its folders, each
// regular file named "<UUID>.jsonl" (the extension exactly so). The first file of a
// conversation id met wins. Sorted by modification date, newest first, then by the id's
// upper-case text. What cannot be listed or stat'ed is left out; never fails.
std::vector<HistoryFile> list(const std::vector<std::filesystem::path>& roots);

// The agent's projects folder for a launch environment: "$CLAUDE_CONFIG_DIR/projects"
// when that variable is set and not empty, else "<home>/.claude/projects".
std::filesystem::path projectsFolder(const std::map<std::string, std::string>& environment,
                                     const std::filesystem::path& home);

}  // namespace HistoryFiles
}  // namespace varnel::kit
