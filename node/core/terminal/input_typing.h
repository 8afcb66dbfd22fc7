#pragma once
// InputTyping: how a message is typed into the agent's terminal, step by step,
// and the spacing of Ctrl-C. Text left in the input box (an Escape before any
// reply puts the prompt back there; a cancelled form leaves its free text) is
// cleared first, so two messages are never glued together. Ctrl-C empties the
// box but also arms the agent's exit: a second one within about 2 s quits it,
// so the gate lets one through only 2.5 s after the last.
//
//   auto steps = InputTyping::steps("hi", PromptInput::draft(screen));
//   // {Ctrl-C} (when the box held text), then the paste, then Enter 0.15 s later
//
// Thread safety: plain values; the gate is owned by one caller, time is passed in.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/date.h"

namespace varnel::core {

struct TypingStep {
  // Seconds to wait before writing the bytes.
  double waitBefore = 0;
  std::string bytes{};
  bool operator==(const TypingStep&) const = default;
};

namespace InputTyping {

// Seconds between emptying the box and typing.
inline constexpr double afterClear = 0.1;

// The writes for a message, given what the box holds now (nothing when no
// input box is seen: then nothing is cleared).
std::vector<TypingStep> steps(std::string_view message, std::optional<std::string_view> draft);

}  // namespace InputTyping

class ClearInputGate {
 public:
  bool mayClear(base::Date now) const;
  // When the next Ctrl-C may go.
  std::optional<base::Date> allowedAt() const;
  void cleared(base::Date now) { last_ = now; }

 private:
  std::optional<base::Date> last_{};
};

}  // namespace varnel::core
