#pragma once
// The small result builders the cross-machine tools share: the JSON text of a result, the
// answer for a remote session not open yet, the task progress line, the refusal for a
// handle that names no remote session, one line of a remote transcript segment, and the
// bookkeeping of a new turn sent to a remote session. Texts are English, for the agent.
//
//   resultJson(object)            // {"a":1,"b":"x/y"}: sorted keys, plain slashes, one line
//   taskProgress(tasks)           // "3/5 · Running tests"
//
// Thread safety: pure functions, except startRemoteTurn, which changes the child it is
// given (on the node actor, as every child).

#include <optional>
#include <string>
#include <vector>

#include "base/date.h"
#include "base/json/wire_json.h"
#include "node/kit/mcp/mcp_server.h"
#include "node/kit/remote/remote_hub.h"
#include "node/wire/session/wire_segment.h"
#include "node/wire/session/wire_session_detail.h"

namespace varnel::kit {

// Compact JSON with sorted keys and unescaped slashes; "{}" when it cannot be written.
std::string resultJson(const base::WireJSON& value);

// {"machine", "next", "session" (the handle, upper case), "state": "waitingApproval" while
// the child waits for its card, else "opening"}.
std::string pendingResult(const RemoteChild& child);

// completed/total, then " · " and the label of the first task in progress (its active
// form, else its subject); nothing for no tasks.
std::optional<std::string> taskProgress(const std::optional<std::vector<wire::WireTask>>& tasks);

// "Unknown session <the "session" argument when it is a string>. Use the handle returned
// by varnel_open_session.", as an error.
MCPServer::CallResult unknownSession(const base::WireJSON& arguments);

// One line for the agent's reading of a remote transcript, or nothing for a segment that
// has nothing to show. User and assistant texts are cut at 2000 user-perceived characters,
// thoughts at 500 (then "…").
std::optional<std::string> readLine(const wire::WireSegment& segment);

// A new turn was sent to the child: the child's `Turn` starts afresh, so its reply is told
// apart from what came before it and no grace of the last turn ends it.
void startRemoteTurn(RemoteChild& child, base::Date now);

}  // namespace varnel::kit
