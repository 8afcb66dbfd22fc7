#pragma once
// MCPRoute: the node's MCP endpoint on HTTP, /mcp/<route id>, where each hosted session's
// agent reaches the node's tools (the MCP server "varnel" of its launch).
//
//   if (MCPRoute::matches(segments))
//     co_await MCPRoute::serve(connection, request, segments[1], host, platform::NodeInfo::version);
//
// Admission: the route id must be a UUID and the header X-Varnel-Token must equal that
// session's own token (HookToken::forRoute of the run secret and the route id), compared
// in constant time; anything else is 401 "권한이 없어요". A session's tools can read its
// VARNEL_TOKEN, so a token is only ever good for its own session.
// Methods: POST carries JSON-RPC (at most kMaxBodyBytes, else 413): 200 with the answer
// ("application/json"), or 202 with an empty body when nothing is to be answered; a
// session the host does not serve is 404 "없는 세션이에요". DELETE is 200 (no MCP session
// is kept to end). Anything else (GET for an event stream included) is 405 with
// "Allow: POST, DELETE": the endpoint never streams.
//
// A POST's messages run as a task of their own on the caller's executor. When the agent
// hangs up (the person pressed Escape during a slow call) that task is cancelled at once:
// waits in the tool end, the tool also sees it through its hang-up test, and whatever it
// answers is dropped with the closed connection. The route itself keeps no state between
// requests; the agent may send several at once.
//
// Thread safety: `serve` runs on an executor (the node's actor); the host's members are
// awaited there.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/async/task.h"
#include "base/json/wire_json.h"
#include "base/uuid.h"
#include "http/server/http_connection.h"
#include "http/server/http_server.h"
#include "node/kit/mcp/mcp_server.h"

namespace varnel::kit {

// What the endpoint needs of its owner: the secret behind the sessions' tokens, each
// session's tool list and the tools' work.
class MCPHost {
 public:
  // True once nobody waits for the call's answer any more.
  using HungUp = std::function<bool()>;

  virtual ~MCPHost() = default;
  // Thread-safe; fixed for the host's life.
  virtual const std::string& runSecret() const = 0;
  // The tools offered to the session, or nothing when the host serves no such session.
  virtual base::Task<std::optional<std::vector<MCPServer::Tool>>> tools(base::Uuid session) = 0;
  // Runs one offered tool for the session. Failures come back inside the result.
  virtual base::Task<MCPServer::CallResult> call(std::string name, base::WireJSON arguments,
                                                 base::Uuid session, HungUp hungUp) = 0;
};

namespace MCPRoute {

inline constexpr const char* kForbidden = "권한이 없어요";
inline constexpr const char* kNoSession = "없는 세션이에요";
inline constexpr const char* kTooLarge = "요청이 너무 커요";
// JSON-RPC bodies are small; a bigger one is refused before it is parsed on the actor.
inline constexpr std::size_t kMaxBodyBytes = 1 << 20;

// The path /mcp/<anything>: the two segments "mcp" and a route id.
bool matches(const std::vector<std::string>& segments);

// Answers the request exactly once.
base::Task<void> serve(std::shared_ptr<http::HTTPConnection> connection,
                       http::HTTPServer::Request request, std::string routeID,
                       std::shared_ptr<MCPHost> host, std::string version);

}  // namespace MCPRoute

}  // namespace varnel::kit
