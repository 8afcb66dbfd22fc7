/*
 * Accepting an interrupt returns a new gate and leaves this one unchanged, so the caller must keep
 * the result for the interval to take effect.
 */
#include "node/core/session/interrupt_gate.h"

namespace varnel::core {

const InterruptGate& InterruptGate::initial() {
  static const InterruptGate gate;
  return gate;
}

std::optional<InterruptGate> InterruptGate::interrupting(const SessionDisplay& display,
                                                         Instant now) const {
  if (!display.is<SessionDisplay::Working>() && !display.is<SessionDisplay::AwaitingPermission>()) {
    return std::nullopt;
  }
  // Exactly 2 s after the last one passes.
  if (last && now - *last < minimumInterval) return std::nullopt;
  return InterruptGate{.last = now};
}

}  // namespace varnel::core
