#pragma once
// MCPServer: the node's MCP server as JSON-RPC 2.0 over one HTTP body. Stateless: it
// decodes a body (one message or a batch), answers "initialize", "ping", "tools/list"
// and "tools/call", and leaves notifications unanswered. The HTTP side (admission,
// methods, statuses) is MCPRoute; the tools offered and their work come from the caller.
//
//   auto answer = co_await MCPServer::respond(body, tools, "1.30.0", call);
//   // bytes: answer with 200 and "application/json"; nothing: 202 with an empty body
//
// "initialize" is answered but never required first: every request is judged alone.
//
// Thread safety: pure functions and plain values; `respond` and `handle` run on the
// caller's executor and await `call` there, one tool call at a time within a batch.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/async/task.h"
#include "base/json/wire_json.h"

namespace varnel::kit::MCPServer {

// One offered tool, listed as {"name", "description", "inputSchema"}.
struct Tool {
  std::string name;
  std::string description;
  base::WireJSON inputSchema;
  bool operator==(const Tool&) const = default;
};

// What one tool call gives the agent. A failing tool says so here (`isError`), never as a
// JSON-RPC or HTTP error.
struct CallResult {
  std::string text;
  bool isError = false;
  bool operator==(const CallResult&) const = default;
};

// Runs one tool: its name and its arguments object (members of "arguments", or none).
using Call = std::function<base::Task<CallResult>(std::string name, base::WireJSON arguments)>;

// The protocol versions a client may ask for, the default first.
inline constexpr std::string_view kProtocolVersions[] = {"2025-06-18", "2025-03-26",
                                                         "2024-11-05"};
inline constexpr std::string_view kServerName = "varnel-code";
// The guide sent by "initialize". It names the cross-machine tools, so it is sent only
// when every tool it names is offered.
extern const std::string_view kInstructions;
extern const std::vector<std::string_view> kInstructedTools;

// The JSON-RPC error codes the server answers with.
inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;

// {"jsonrpc": "2.0", "id": id, "result": value}
base::WireJSON result(const base::WireJSON& id, base::WireJSON value);
// {"jsonrpc": "2.0", "id": id, "error": {"code": code, "message": message}}
base::WireJSON error(const base::WireJSON& id, int code, std::string message);

// One message: its answer, or nothing for a notification or a value that is no object.
base::Task<std::optional<base::WireJSON>> handle(base::WireJSON message,
                                                 const std::vector<Tool>& tools,
                                                 std::string_view version, const Call& call);

// Messages a batch may hold. An agent's client sends one message per request (or a few
// in a batch), and each answer can be far bigger than its question (a tool list), so a
// batch is bounded where it is read, before any of it runs.
inline constexpr std::size_t kMaxBatch = 32;

// A whole body: the encoded answer (sorted keys, plain slashes), or nothing when no
// message asks for one. A batch is handled in order, each message after the one before.
// An empty batch, or one of more than kMaxBatch messages, is not run: it is answered with
// one error -32600 (null id), "Invalid Request" or "Batch too large".
base::Task<std::optional<std::string>> respond(std::string_view body,
                                               const std::vector<Tool>& tools,
                                               std::string_view version, const Call& call);

}  // namespace varnel::kit::MCPServer
