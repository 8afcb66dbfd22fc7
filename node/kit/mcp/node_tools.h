#pragma once
// NodeTools: the node as the MCP endpoint's host. A session is served while it is listed
// in the workspaces and hosted; its tokens come from the node's run secret; its tool calls
// are dispatched by name to the node's tool operations.
//
//   auto host = std::make_shared<NodeTools>(node);
//   co_await MCPRoute::serve(connection, request, routeID, host, platform::NodeInfo::version);
//
// Tools built so far: varnel_list_machines (this PC; the device network is not part of
// this node yet, so no other PC is listed and the answer says so).
//
// Thread safety: `runSecret` from any thread; the Task members hop onto the node's actor.
// The node must outlive every call (the calls run on its own executor).

#include <string>
#include <vector>

#include "node/kit/mcp/mcp_route.h"

namespace varnel::kit {

class Node;

class NodeTools final : public MCPHost {
 public:
  explicit NodeTools(Node& node) : node_(node) {}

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
  Node& node_;
};

}  // namespace varnel::kit
