#pragma once
// GatedTools: the MCP endpoint's host with the share gate in front of the tools. Admission
// and the tool lists are the inner host's; every tool call goes through the gates while
// they stand (`ShareGates::call`: a call of a session with a writer may wait for the owner),
// and straight to the inner host once they are gone (the node going).
//
//   auto host = std::make_shared<GatedTools>(std::make_shared<NodeTools>(...), gatesWeakly);
//   co_await MCPRoute::serve(connection, request, routeID, host, version);
//
// Thread safety: `runSecret` from any thread; the Task members hop onto the gates' executor
// (through `ShareGates::call`) or the inner host's.

#include <memory>
#include <string>
#include <vector>

#include "node/kit/gates/share_gates.h"
#include "node/kit/mcp/mcp_route.h"

namespace varnel::kit {

class GatedTools final : public MCPHost {
 public:
  GatedTools(std::shared_ptr<MCPHost> inner, std::weak_ptr<ShareGates> gates)
      : inner_(std::move(inner)), gates_(std::move(gates)) {}

  const std::string& runSecret() const override { return inner_->runSecret(); }
  base::Task<std::optional<std::vector<MCPServer::Tool>>> tools(base::Uuid session) override;
  base::Task<MCPServer::CallResult> call(std::string name, base::WireJSON arguments, base::Uuid session,
                                         HungUp hungUp) override;

 private:
  std::shared_ptr<MCPHost> inner_;
  std::weak_ptr<ShareGates> gates_;
};

}  // namespace varnel::kit
