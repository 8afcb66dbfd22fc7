#pragma once
// Node state to wire: the whole-node record owners receive ("state"), built from the node's
// values. This build knows the node's identity and operating system; workspaces, sessions,
// the agent's setup, usage, power, notices and the rest are filled by their subsystems as
// they land (until then a field is at its initial value: no workspaces, setup "checking",
// every optional part absent).
//
//   wire::WireState s = ownerState(identity);   // {"nodeID":…,"nodeName":…,"os":"Linux",…}
//
// Thread safety: pure functions; any thread.

#include "node/kit/node/node_identity.h"
#include "node/wire/node/wire_state.h"

namespace varnel::kit {

wire::WireState ownerState(const NodeIdentity& identity);

}  // namespace varnel::kit
