#include "node/kit/gates/gated_tools.h"

namespace varnel::kit {

base::Task<std::optional<std::vector<MCPServer::Tool>>> GatedTools::tools(base::Uuid session) {
  auto listing = inner_->tools(session);
  co_return co_await listing;
}

base::Task<MCPServer::CallResult> GatedTools::call(std::string name, base::WireJSON arguments, base::Uuid session,
                                                   HungUp hungUp) {
  if (auto gates = gates_.lock()) {
    auto gated = gates->call(std::move(name), std::move(arguments), session, std::move(hungUp));
    // The share is dropped before the wait: a waiting call never keeps the gates alive.
    gates.reset();
    co_return co_await gated;
  }
  auto running = inner_->call(std::move(name), std::move(arguments), session, std::move(hungUp));
  co_return co_await running;
}

}  // namespace varnel::kit
