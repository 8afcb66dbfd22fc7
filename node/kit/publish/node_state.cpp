#include "node/kit/publish/node_state.h"

#include "node/kit/node/node_info.h"

namespace varnel::kit {

wire::WireState ownerState(const NodeIdentity& identity) {
  wire::WireState state;
  state.nodeID = identity.id;
  state.nodeName = identity.name;
  state.os = std::string(NodeInfo::os);
  return state;
}

}  // namespace varnel::kit
