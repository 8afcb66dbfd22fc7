/*
 * Works out how long a wait's timer runs from the current time, the deadline and an optional
 * re-check interval.
 */
#include "base/async/waiters.h"

namespace varnel::base::detail {

Clock::Duration waitTimerDuration(Clock::SteadyTime now, Clock::SteadyTime deadline,
                                  std::optional<Clock::Duration> check) {
  using std::chrono::milliseconds;
  auto remaining = std::chrono::duration_cast<milliseconds>(deadline - now);  // drops the fraction
  remaining = std::clamp(remaining, milliseconds(0), milliseconds(std::chrono::hours(24)));
  Clock::Duration duration = remaining + milliseconds(10);
  // A negative check becomes zero; a 1 s check beats 60.01 s.
  if (check && *check < duration) duration = std::max(*check, Clock::Duration::zero());
  return duration;
}

}  // namespace varnel::base::detail
