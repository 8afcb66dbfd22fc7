#pragma once
// ToolSummary: the short texts clients show for a Claude Code tool call: its
// one-line title in the chat and in the activity line, its display name, and the
// title and body of a permission card.
//
// Where the input comes from: the tool name and input of a hook request or of a
// chat tool (chat_item.h), with the session's working folder. The node's own
// remote-run and remote-copy tools (remote_run.h, remote_copy.h) get their own
// titles before the generic rules.
//
//   ToolSummary::title("Read", input, "/w")          // {"file_path":"/w/src/a.c"}
//   // "src/a.c"
//   ToolSummary::title("Bash", input, std::nullopt)  // {"command":"make\nmake test"}
//   // "$ make"
//   ToolSummary::displayName("mcp__varnel__varnel_open_session")
//   // "varnel: varnel_open_session"
//
// A title is one line of at most maxTitleLength characters (grapheme clusters),
// followed by "…" when it was cut, so a client needs no wrapping logic.
//
// Thread safety: pure functions; safe from any thread.

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/wire_json.h"
#include "node/core/chat/chat_item.h"
#include "node/wire/vocabulary/wire_text.h"

namespace varnel::core::ToolSummary {

inline constexpr std::size_t maxTitleLength = 120;
// The tools whose input holds a shell command.
inline constexpr std::array<std::string_view, 2> shellTools{"Bash", "PowerShell"};
bool isShellTool(std::string_view name);

// The first line of the text that is not empty (lines end at a line feed or a
// carriage return with a line feed; a lone carriage return breaks nothing),
// trimmed of spaces and tabs; the empty text when there is none. Views `text`.
std::string_view firstLine(std::string_view text);

// The title of a call from its tool name and input. `cwd`, when given, makes
// file paths inside it relative. Possibly empty.
std::string title(std::string_view name, const base::WireJSON& input,
                  std::optional<std::string_view> cwd);
// The title of a tool in the chat: for the node's remote tools it can reflect
// the tool's result (the machine and command of a run, the paths of a copy).
std::string title(const ChatTool& tool, std::optional<std::string_view> cwd);

// The title of a permission card for the call.
std::string permissionTitle(std::string_view name, const base::WireJSON& input,
                            std::optional<std::string_view> cwd);
// The body of a permission card: only the node's remote-run and remote-copy
// tools have one. A body whose Korean rendering spans several lines (a
// multi-line command) gets its variable argument cut to the first line of the
// rendering. Nothing for every other tool, and when the body cannot be brought
// to one line that way.
std::optional<wire::WireText> permissionText(std::string_view name, const base::WireJSON& input);

// The name to show: an MCP tool "mcp__server__tool" shows as "server: tool";
// every other name unchanged.
std::string displayName(std::string_view name);

}  // namespace varnel::core::ToolSummary
