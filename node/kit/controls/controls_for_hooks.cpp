/*
 * Forwards the hook desk's two calls to the session controls while they still exist.
 */
#include "node/kit/controls/controls_for_hooks.h"

#include "node/kit/controls/session_controls.h"

namespace varnel::kit {

// ---- the controls' switches ----

void ControlsForHooks::flushSwitches(const base::Uuid& sessionID, base::Date now) {
  // `lock` yields an owning pointer, so the controls cannot be destroyed during the call.
  if (auto controls = controls_.lock()) controls->flushSwitches(sessionID, now);
}

void ControlsForHooks::switchesSaw(const core::StatusLineInfo& status, const base::Uuid& sessionID,
                                   base::Date now) {
  if (auto controls = controls_.lock()) controls->switchesSaw(status, sessionID, now);
}

}  // namespace varnel::kit
