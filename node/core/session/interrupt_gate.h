#pragma once
// InterruptGate: lets the node send Claude Code an interrupt at most once per
// minimumInterval, and only while there is something to interrupt (a working
// turn or a pending permission request).
//
//   auto gate = InterruptGate::initial().interrupting(SessionDisplay::Working{}, now);
//   // a gate whose last is now; within 2 s the next call gives nothing
//
// Times are instants of the monotonic clock, passed in by the caller.
//
// Thread safety: a plain value; the functions are pure.

#include <chrono>
#include <optional>

#include "node/core/session/session_state.h"

namespace varnel::core {

struct InterruptGate {
  using Instant = std::chrono::steady_clock::time_point;

  static constexpr std::chrono::seconds minimumInterval{2};

  // When the last interrupt was let through; nothing before the first.
  std::optional<Instant> last{};

  // Nothing let through yet.
  static const InterruptGate& initial();

  // The gate after letting an interrupt through now; nothing when the display
  // is not Working or AwaitingPermission, or the last interrupt was let
  // through less than minimumInterval ago.
  std::optional<InterruptGate> interrupting(const SessionDisplay& display, Instant now) const;

  bool operator==(const InterruptGate&) const = default;
};

}  // namespace varnel::core
