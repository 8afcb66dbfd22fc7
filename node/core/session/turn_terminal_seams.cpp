// The session model's readers of the terminal screen: the quiet-turn safety
// net's idle test and the turn activity with the screen's working line.

#include "node/core/terminal/folder_trust.h"
#include "node/core/terminal/live_reply.h"
#include "node/core/terminal/mode_line.h"
#include "node/core/terminal/prompt_input.h"
#include "node/core/terminal/switch_prompt.h"
#include "node/core/terminal/terminal_prompt.h"
#include "node/core/session/turn_activity.h"
#include "node/core/session/turn_safety_net.h"

namespace varnel::core {

namespace TurnSafetyNet {

// Reduces the screen to the facts the idle test needs. One of the three working signs is enough,
// and they are tried in order until one holds, so a screen without a working line can still count
// as busy.
TerminalReading reading(const TerminalScreen& screen) {
  TerminalReading result;
  result.showsWorkingLine = LiveReply::workingLine(screen).has_value() ||
                            LiveReply::showsApiRetry(screen) ||
                            ModeLine::showsInterruptHint(screen);
  result.draft = PromptInput::draft(screen);
  // Only the presence of a dialog is kept. Its options and pointer are dropped here.
  result.showsPrompt = TerminalPrompt::detect(screen).has_value() ||
                       FolderTrustPrompt::detect(screen).has_value() ||
                       SwitchPrompt::detect(screen).has_value();
  return result;
}

// The inner call resolves to the overload for a TerminalReading, so this does not recurse, and the
// rule for idleness stays in one place.
bool terminalIsIdle(const TerminalScreen& screen) { return terminalIsIdle(reading(screen)); }

}  // namespace TurnSafetyNet

TurnActivity TurnActivity::evaluate(const std::vector<ChatItem>& chat, std::int64_t runningAgents,
                                    const std::optional<WorkingLine>& workingLine, Writing writing,
                                    std::optional<std::string_view> cwd) {
  std::optional<std::string> verb;
  std::optional<std::int64_t> tokens;
  // Without a working line both values stay empty, so the overload below can tell "nothing shown"
  // from a shown zero.
  if (workingLine) {
    verb = workingLine->verb;
    tokens = workingLine->tokens;
  }
  return evaluate(chat, runningAgents, std::move(verb), tokens, writing, cwd);
}

}  // namespace varnel::core
