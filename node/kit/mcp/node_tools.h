#pragma once
// NodeTools: the node as the MCP endpoint's host. A session is served while it is listed
// in the workspaces and hosted; its tokens come from the node's run secret; its tool calls
// are dispatched by name to the node's tool operations.
//
//   auto host = std::make_shared<NodeTools>(NodeTools::Services{.executor = actor, ...});
//   co_await MCPRoute::serve(connection, request, routeID, host, platform::NodeInfo::version);
//
// Tools: varnel_list_machines (this PC; the node has no device network, so no other PC is
// listed and the answer says so).
//
// Thread safety: `runSecret` from any thread; the Task members hop onto the executor in its
// services (the node actor). What the services name must outlive every call.

#include <functional>
#include <string>
#include <vector>

#include "node/kit/mcp/mcp_route.h"
#include "node/kit/session/session_hub.h"
#include "node/kit/shell/shell_command.h"

namespace varnel::kit {

class NodeTools final : public MCPHost {
 public:
  struct Services {
    base::Executor& executor;
    // The hosted sessions and the workspaces list (read on the executor).
    SessionHub& sessions;
    // The run secret the sessions' tokens are made from.
    std::string runSecret;
    // The node's name as it is now.
    std::function<std::string()> nodeName;
    ShellCommand::Environment environment;
  };

  explicit NodeTools(Services services) : services_(std::move(services)) {}

  const std::string& runSecret() const override;
  base::Task<std::optional<std::vector<MCPServer::Tool>>> tools(base::Uuid session) override;
  base::Task<MCPServer::CallResult> call(std::string name, base::WireJSON arguments,
                                         base::Uuid session, HungUp hungUp) override;

  // This PC as one machine of the list, and the note that no other PC can be reached.
  struct ThisPC {
    std::string name;
    std::string os;
    std::string home;
    std::vector<std::string> folders;  // the workspaces' folders, in list order
  };
  static inline const std::string kNetworkOff =
      "This PC is not connected to the user's other PCs (Varnel device network is off).";
  // The JSON text of varnel_list_machines (sorted keys, plain slashes, one line).
  static std::string machineList(const ThisPC& here);

 private:
  Services services_;
};

}  // namespace varnel::kit
