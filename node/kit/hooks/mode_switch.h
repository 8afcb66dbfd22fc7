#pragma once
// switchPermissionMode: brings an agent to a permission mode by pressing Shift-Tab in its
// terminal and reading the mode line, as a person would. Up to six tries, each reading the
// screen and, while another mode (or none) shows, pressing once and waiting 0.25 s on the
// executor's clock; then one last look. A press whose mode line showed a mode is not
// followed by another until the line has changed (read every 50 ms, for at most 3 s after
// the press): a slow terminal shows the change late, and a second press before it would go
// past the mode wanted. A look that reads no mode presses nothing more and ends the switch as
// Blocked: Shift-Tab acts on whatever shows instead of the mode line (in an Edit prompt it is
// "Yes, and switch to accept edits", in a plan approval "approve with this feedback"), so
// `shown` reads no mode while a prompt, card or form is open.
//
//   auto end = co_await switchPermissionMode(PermissionMode::Plan,
//                                            {.shown = readModeLine, .press = pressShiftTab});
//   if (end == ModeSwitchEnd::GaveUp) showNotice(...);
//
// `shown` returning ModeSwitchSteps::gone (the session went away) ends the switch as
// Ended, as a cancelled wait does.
//
// Thread safety: a task; runs on its executor, and calls the steps there.

#include <chrono>
#include <functional>
#include <optional>

#include "base/async/task.h"
#include "node/core/agent/permission_mode.h"

namespace varnel::kit {

enum class ModeSwitchEnd { Reached, GaveUp, Blocked, Ended };

struct ModeSwitchSteps {
  static constexpr int kTries = 6;
  static constexpr std::chrono::milliseconds kPause{250};
  static constexpr std::chrono::milliseconds kLook{50};
  static constexpr std::chrono::milliseconds kChangeWait{3000};
  // What the mode line shows now; nothing when no mode is recognised, or when keys must not
  // be pressed into the screen.
  struct Shown {
    bool gone = false;
    std::optional<core::PermissionMode> mode;
  };
  static Shown gone() { return {true, std::nullopt}; }
  std::function<Shown()> shown;
  std::function<void()> press;
};

base::Task<ModeSwitchEnd> switchPermissionMode(core::PermissionMode wanted, ModeSwitchSteps steps);

}  // namespace varnel::kit
