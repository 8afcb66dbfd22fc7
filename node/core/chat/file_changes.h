#pragma once
// FileChanges: the files one session's agent changed, newest first.
//
// Two sources feed it: the agent's PostToolUse hooks as they arrive
// (applying), and the tool calls of the chat log after each transcript read
// (merging). A file recorded again from a hook moves to the front; merging
// adds only files not yet listed and never moves one. Paths stay exactly as
// the agent wrote them (absolute or relative, either separator).
//
//   FileChanges changes = FileChanges::empty();
//   changes = changes.applying(postToolUseOfWrite);   // {"file_path":"a.txt"}
//   changes = changes.merging(log, seenRevision);
//   changes.paths();                                    // ["a.txt", ...]
//
// Thread safety: a plain value with one owner (the session core on the node
// actor); the functions are pure.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/json/wire_json.h"
#include "node/core/chat/chat_log.h"
#include "node/core/agent/hook_envelope.h"

namespace varnel::core {

class FileChanges {
 public:
  static FileChanges empty() { return FileChanges(); }

  // The path a call of a file tool changed: "file_path" of "Edit", "Write" and
  // "MultiEdit", "notebook_path" of "NotebookEdit", when it is a JSON string.
  // Nothing for other tools (names compare exactly) or other inputs.
  static std::optional<std::string> changedPath(std::string_view name, const base::WireJSON& input);

  // The paths, the most recently recorded first.
  std::vector<std::string> paths() const;
  // Exact text comparison: "a\b" and "a/b" are two paths.
  bool contains(std::string_view path) const;
  // True when a recorded path lies inside the folder, either separator
  // accepted.
  bool containsChanges(std::string_view folder) const;

  // With the path of a PostToolUse hook of a file tool recorded (moved to the
  // front when already there); unchanged for every other hook, a failed call
  // included.
  FileChanges applying(const HookEnvelope& hook) const;
  // With the paths of the successful file-tool calls that the log appended or
  // changed after the revision added behind the older ones, in the order of
  // their latest calls; paths already listed keep their place.
  FileChanges merging(const ChatLog& log, std::int64_t after = 0) const;

  bool operator==(const FileChanges&) const = default;

 private:
  void record(const std::string& path);

  // Oldest first.
  std::vector<std::string> ordered_;
  std::unordered_set<std::string> members_;
};

}  // namespace varnel::core
