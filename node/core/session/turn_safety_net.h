#pragma once
// TurnSafetyNet: ends turns that Claude Code never closed with a Stop hook.
//
// Where the input comes from: the node's quiet-turn settling (once a second)
// passes the session's last hook or transcript signal, its turn start and the
// quiet time, and what the session's terminal screen shows. When the turn has
// been quiet long enough and the terminal waits for input, the node applies
// the signal quietTurnEnded to the session.
//
//   TurnSafetyNet::isQuiet(lastSignal, turnStarted, now, TurnSafetyNet::quiet)
//   TurnSafetyNet::terminalIsIdle({.showsWorkingLine = false, .draft = "",
//                                  .showsPrompt = false})   // true
//
// Thread safety: pure functions.

#include <optional>
#include <string>

#include "base/date.h"
#include "node/core/terminal/terminal_screen.h"

namespace varnel::core::TurnSafetyNet {

// The default quiet time, in seconds.
inline constexpr double quiet = 120;

// True when the later of the two times (an absent one ignored) lies at least
// `quiet` seconds before `now`; false when both are absent.
bool isQuiet(std::optional<base::Date> lastSignal, std::optional<base::Date> turnStarted,
             base::Date now, double quiet);

// What the terminal screen shows, as the screen readers find it.
struct TerminalReading {
  // A working line (spinner row) is on the screen.
  bool showsWorkingLine = false;
  // The text typed in the input box; nothing when no input box was found.
  std::optional<std::string> draft{};
  // A prompt or dialog is on the screen.
  bool showsPrompt = false;

  bool operator==(const TerminalReading&) const = default;
};

// The terminal waits for input: no working line, an empty input box and no
// prompt or dialog.
bool terminalIsIdle(const TerminalReading& reading);

// What the screen readers find on the screen: a working line, a retry of a
// failed model request or the mode line's "esc to interrupt" all count as a
// turn still running; a prompt, the folder-trust question and a model-switch
// dialog as a prompt.
TerminalReading reading(const TerminalScreen& screen);
bool terminalIsIdle(const TerminalScreen& screen);

}  // namespace varnel::core::TurnSafetyNet
