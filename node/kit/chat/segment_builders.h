#pragma once
// Segment builders: how a session's chat items, display segments and tool calls become the
// wire records a client shows (WireSegment, WireTool). Long results, commands and outputs are
// clipped (20000 user-perceived characters, "\n…"), diffs to 400 lines and 20000 characters.
//
//   wire::WireTool t = wireTool(chatTool, "/home/me/repo");   // title relative to the folder
//   wire::WireSegment s = wireSegment(ChatSegment::build(items)[0], cwd);
//
// `cwd` is the session's working folder as the agent sees it; without it attachment
// references in prompts stay plain text (their paths cannot be built).
//
// Thread safety: pure functions; any thread.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "node/core/chat/chat_item.h"
#include "node/core/chat/chat_segment.h"
#include "node/wire/session/wire_segment.h"
#include "node/wire/session/wire_tool.h"

namespace varnel::kit {

using SegmentFolder = std::optional<std::string_view>;

// One tool call as a client sees it.
wire::WireTool wireTool(const core::ChatTool& tool, SegmentFolder cwd);

// A prompt: plain, or cut into text parts and attachments when it references files in the
// session's attachments folder (and the folder is known).
wire::WireSegment wireUser(const std::string& id, const std::string& text, SegmentFolder cwd);

// One chat item shown on its own.
wire::WireSegment wireItem(const core::ChatItem& item, SegmentFolder cwd);

// One display segment. A single "Agent" or "Task" call is an agent segment, any other single
// call an edit segment; a run carries its summary and, when it holds one call, the remote
// session that call opened.
wire::WireSegment wireSegment(const core::ChatSegment& segment, SegmentFolder cwd);

}  // namespace varnel::kit
