#pragma once
// The tool catalogue: which of the node's tools a session is offered, with the
// description the agent reads and the JSON Schema of its input.
//
//   std::vector<MCPServer::Tool> offered = MCPServer::tools(/*canOpen=*/true);
//
// Only the tools the node has an operation for are listed (the remote desk's rows); what
// the node does not do is in docs/limits.md. A session opened from another PC (canOpen
// false) is never offered the opening, running or copying tools.
//
// Thread safety: pure functions; safe from any thread.

#include <string_view>
#include <utility>
#include <vector>

#include "base/json/wire_json.h"
#include "node/kit/mcp/mcp_server.h"

namespace varnel::kit::MCPServer {

// The catalogue of a session, in the catalogue's order, built afresh on every call.
std::vector<Tool> tools(bool canOpen);

// {"type": "object", "properties": properties, "required": [required...],
//  "additionalProperties": false}; an empty `required` is written as [].
base::WireJSON objectSchema(base::WireJSON properties, const std::vector<std::string_view>& required);

}  // namespace varnel::kit::MCPServer
