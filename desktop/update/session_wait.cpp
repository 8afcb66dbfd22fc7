/*
 * Decides after each poll whether to show a count or install, from two streaks that end each
 * other.
 */
#include "desktop/update/session_wait.h"

namespace varnel::desktop {

SessionWait SessionWait::start(std::optional<std::int64_t> count) {
  SessionWait wait;
  wait.counted = count.has_value();
  wait.last = count.value_or(0);
  // A missing first count is already failure one; a first zero does not enter the zero streak.
  wait.failures = count ? 0 : 1;
  return wait;
}

SessionWait::Outcome SessionWait::step(std::optional<std::int64_t> count) {
  if (count) {
    failures = 0;
    counted = true;
    last = *count;
    if (*count >= 1) {
      zeroStreak = 0;
      return {Step::Show, *count};
    }
    if (++zeroStreak >= 2) return {Step::Install};
    return {Step::Show, 0};
  }
  zeroStreak = 0;
  if (++failures >= 3) return {Step::Install};
  return {Step::Show, counted ? last : 0};
}

}  // namespace varnel::desktop
