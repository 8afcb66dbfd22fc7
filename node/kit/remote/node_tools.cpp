#include "node/kit/remote/node_tools.h"

namespace varnel::kit {

const std::string& NodeTools::runSecret() const { return services_.runSecret; }

base::Task<std::optional<std::vector<MCPServer::Tool>>> NodeTools::tools(base::Uuid session) {
  co_await services_.executor;
  auto desk = services_.desk.lock();
  if (!desk) co_return std::nullopt;
  co_return desk->mcpTools(session);
}

base::Task<MCPServer::CallResult> NodeTools::call(std::string name, base::WireJSON arguments,
                                                  base::Uuid session, HungUp hungUp) {
  co_await services_.executor;
  auto running = RemoteDesk::call(services_.desk, std::move(name), std::move(arguments), session, std::move(hungUp));
  co_return co_await running;
}

}  // namespace varnel::kit
