#pragma once
// Subagent records: where Claude Code keeps each subagent's transcript and
// metadata beside the main transcript, how the metadata reads, how a subagent
// is found from the tool use id of the call that launched it, and when its
// permission requests may be allowed without asking.
//
// For a main transcript <dir>/<session>.jsonl:
//   <dir>/<session>/subagents/agent-<id>.jsonl       the subagent's transcript
//   <dir>/<session>/subagents/agent-<id>.meta.json   {"agentType", "description", "toolUseId"}
//
//   auto id = SubagentLookup::agentID("toolu_1", mainTranscript);
//   if (id) follow(*SubagentPaths::transcript(*id, mainTranscript));
//
// An agent id that arrives in a hook is outside input: it becomes part of a
// file name only when it holds no "/", "\", ".." or NUL.
//
// Thread safety: stateless functions; the lookup reads the folder on the
// caller's thread (blocking I/O).

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "node/core/session/pending_permission.h"
#include "node/core/agent/permission_mode.h"
#include "node/wire/vocabulary/wire_text.h"

namespace varnel::core {

namespace SubagentPaths {

// The main transcript's path without its extension, then "subagents".
std::string directory(std::string_view mainTranscript);
// The subagent folder, then "agent-<id>.jsonl"; nothing for an id that could
// leave the folder or end the name early.
std::optional<std::string> transcript(std::string_view agentID, std::string_view mainTranscript);
// agent-X.jsonl becomes agent-X.meta.json.
std::string metaFile(std::string_view agentTranscript);
// The id in a file name "agent-<id>.jsonl" (not "*.meta.jsonl"); nothing else.
std::optional<std::string> agentID(std::string_view transcript);
// Not empty, and only ASCII letters, digits, "_" and "-".
bool isSafeAgentID(std::string_view agentID);

}  // namespace SubagentPaths

struct SubagentMeta {
  std::string agentType;
  std::optional<std::string> description{};
  std::optional<std::string> toolUseID{};
  bool operator==(const SubagentMeta&) const = default;

  // The metadata file's bytes: a JSON object with a string "agentType" and
  // optional strings "description" and "toolUseId"; other keys ignored. An
  // error for anything else (not JSON, not an object, a missing "agentType",
  // an optional key of another kind).
  static base::Result<SubagentMeta> decode(std::string_view bytes);
};

namespace SubagentLookup {

// Reads the metadata files of the subagent folder in name order; the first
// whose "toolUseId" is the given id answers (with nothing when its name is not
// of the agent form). Unreadable folders and files, and bad metadata, are
// passed over. Blocking I/O.
std::optional<std::string> agentID(std::string_view toolUseID, std::string_view mainTranscript);

}  // namespace SubagentLookup

namespace SubagentAutoAllow {

// Enabled, the main session bypasses permission checks, a subagent asked, and
// the tool is not one that asks the user something.
bool allows(const PendingPermission& request, std::optional<PermissionMode> mainMode,
            bool enabled);
// The chat note for a request allowed that way.
wire::WireText note(const PendingPermission& request, const std::optional<std::string>& cwd);

}  // namespace SubagentAutoAllow

}  // namespace varnel::core
