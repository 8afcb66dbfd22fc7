#include "node/core/session/turn_safety_net.h"

#include <algorithm>

namespace varnel::core::TurnSafetyNet {

bool isQuiet(std::optional<base::Date> lastSignal, std::optional<base::Date> turnStarted,
             base::Date now, double quiet) {
  // A new turn counts as activity of its own: a signal from the turn before
  // must not end it.
  std::optional<base::Date> latest = lastSignal;
  if (turnStarted && (!latest || *turnStarted > *latest)) latest = turnStarted;
  if (!latest) return false;
  return now.secondsSince(*latest) >= quiet;
}

bool terminalIsIdle(const TerminalReading& reading) {
  if (reading.showsWorkingLine) return false;
  if (!reading.draft || !reading.draft->empty()) return false;
  return !reading.showsPrompt;
}

}  // namespace varnel::core::TurnSafetyNet
