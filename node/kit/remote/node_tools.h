#pragma once
// NodeTools: the node as the MCP endpoint's host. A session's tokens come from the node's
// run secret; its tool list and its tool calls are the remote desk's (`mcpTools`,
// `runVarnelTool`), reached on the desk's executor while the desk is there.
//
//   auto host = std::make_shared<NodeTools>(NodeTools::Services{.executor = actor, ...});
//   co_await MCPRoute::serve(connection, request, routeID, host, platform::NodeInfo::version);
//
// Once the desk is gone no session is served (its list is none) and a call that still
// arrives answers "Unknown tool" with the error flag.
//
// Thread safety: `runSecret` from any thread; the Task members hop onto the executor.

#include <memory>
#include <string>
#include <vector>

#include "node/kit/mcp/mcp_route.h"
#include "node/kit/remote/remote_desk.h"

namespace varnel::kit {

class NodeTools final : public MCPHost {
 public:
  struct Services {
    base::Executor& executor;
    // The run secret the sessions' tokens are made from.
    std::string runSecret;
    std::weak_ptr<RemoteDesk> desk;
  };

  explicit NodeTools(Services services) : services_(std::move(services)) {}

  const std::string& runSecret() const override;
  base::Task<std::optional<std::vector<MCPServer::Tool>>> tools(base::Uuid session) override;
  base::Task<MCPServer::CallResult> call(std::string name, base::WireJSON arguments,
                                         base::Uuid session, HungUp hungUp) override;

 private:
  Services services_;
};

}  // namespace varnel::kit
