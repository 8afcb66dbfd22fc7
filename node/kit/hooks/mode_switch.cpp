/*
 * Steps toward the wanted mode with two loops: the outer one lets a fresh reading decide each
 * press, the inner one holds the next press back until the line moves.
 */
#include "node/kit/hooks/mode_switch.h"

#include "base/async/sleep.h"

namespace varnel::kit {

base::Task<ModeSwitchEnd> switchPermissionMode(core::PermissionMode wanted, ModeSwitchSteps steps) {
  for (int tries = 0; tries < ModeSwitchSteps::kTries; ++tries) {
    const ModeSwitchSteps::Shown now = steps.shown();
    if (now.gone) co_return ModeSwitchEnd::Ended;
    if (!now.mode) co_return ModeSwitchEnd::Blocked;
    if (now.mode == wanted) co_return ModeSwitchEnd::Reached;
    steps.press();
    if (co_await base::sleepFor(ModeSwitchSteps::kPause) == base::SleepEnd::Cancelled)
      co_return ModeSwitchEnd::Ended;
    // The pause counts toward the limit: 250 ms, then up to 55 looks 50 ms apart make 3000 ms a
    // try.
    for (auto waited = ModeSwitchSteps::kPause; waited < ModeSwitchSteps::kChangeWait;
         waited += ModeSwitchSteps::kLook) {
      const ModeSwitchSteps::Shown after = steps.shown();
      if (after.gone) co_return ModeSwitchEnd::Ended;
      // Reading no mode is not a change; the next try's look ends it as Blocked.
      if (after.mode && after.mode != now.mode) break;
      if (co_await base::sleepFor(ModeSwitchSteps::kLook) == base::SleepEnd::Cancelled)
        co_return ModeSwitchEnd::Ended;
    }
  }
  // Judges the sixth press, which no further try reads.
  const ModeSwitchSteps::Shown last = steps.shown();
  if (last.gone) co_return ModeSwitchEnd::Ended;
  if (!last.mode) co_return ModeSwitchEnd::Blocked;
  co_return last.mode == wanted ? ModeSwitchEnd::Reached : ModeSwitchEnd::GaveUp;
}

}  // namespace varnel::kit
