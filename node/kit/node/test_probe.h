#pragma once
// NodeProbe: what a whole node's tests read that no owner of the node does: the owner state
// and a session's detail as the node puts them together for its publisher, the wall-clock
// time as its controls read it, and the port start was given. On the node's executor, as the
// node's own calls.

#include <cstdint>
#include <optional>

#include "base/date.h"
#include "base/uuid.h"
#include "node/kit/dispatch/state_parts.h"
#include "node/kit/node/node.h"
#include "node/wire/state/wire_state.h"
#include "node/wire/session/wire_session_detail.h"

namespace varnel::kit {

struct NodeProbe {
  static wire::WireState state(Node& node) { return node.stateParts_->state(); }
  static std::optional<wire::WireSessionDetail> detail(Node& node, const base::Uuid& sessionID) {
    return node.stateParts_->detail(sessionID);
  }
  static base::Date now(const Node& node) { return node.clock_.wallDate(); }
  static std::uint16_t port(const Node& node) { return node.port_; }
};

}  // namespace varnel::kit
