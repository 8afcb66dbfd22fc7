#pragma once
// PublishRecord: what the node last sent each audience, so a publish sends only what changed.
// This build has the owners' state; the direct variant, guest states and session details
// join with the subsystems that fill them.
//
// Thread safety: affine to the node actor.

#include <optional>

#include "node/wire/node/wire_state.h"

namespace varnel::kit {

struct PublishRecord {
  // The last state sent to owners.
  std::optional<wire::WireState> sentState;
};

// How long changes are gathered before one publish.
inline constexpr double kPublishDelay = 0.1;

}  // namespace varnel::kit
