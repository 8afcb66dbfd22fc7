#include "node/kit/server/node_program.h"

#include "node/kit/node/node.h"

namespace varnel::kit {

NodeProgram::NodeProgram() = default;
NodeProgram::NodeProgram(NodeProgram&& other) noexcept = default;
NodeProgram& NodeProgram::operator=(NodeProgram&& other) noexcept = default;
NodeProgram::~NodeProgram() = default;

NodeProgram NodeProgram::create(NodeFolders folders, NodeConfiguration configuration,
                                base::Clock& clock, base::BlockingPool& pool, platform::LogLines log) {
  NodeProgram program;
  program.owner_ = std::make_unique<NodeOwner>(
      Node::create(std::move(folders), std::move(configuration), clock, pool, std::move(log)));
  return program;
}

NodeProgram::operator bool() const { return owner_ && *owner_; }

void NodeProgram::reset() {
  if (owner_) owner_->reset();
  owner_.reset();
}

base::SerialExecutor& NodeProgram::executor() const { return (*owner_)->executor(); }
const NodeAreas& NodeProgram::areas() const { return (*owner_)->areas(); }
platform::NodeIdentity NodeProgram::identity() const { return (*owner_)->identity(); }
base::Task<void> NodeProgram::start(std::uint16_t port) const { return (*owner_)->start(port); }
base::Task<void> NodeProgram::stop() const { return (*owner_)->stop(); }
base::Task<SessionCounts> NodeProgram::sessionCounts() const { return (*owner_)->sessionCounts(); }

}  // namespace varnel::kit
