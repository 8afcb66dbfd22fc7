/*
 * Passes the hook desk's calls about terminal prompts on to SessionPrompts; each call locks the
 * weak pointer for its own length, and is dropped along with its arguments when the prompts are
 * gone.
 */
#include "node/kit/prompt/prompts_for_hooks.h"

#include "node/kit/prompt/session_prompts.h"

namespace varnel::kit {

// ---- the prompts' watch ----

void PromptsForHooks::waitHinted(const base::Uuid& sessionID, std::optional<base::Date> at) {
  // The locked pointer lives until the call returns, so the prompts cannot be destroyed partway
  // through it.
  if (auto prompts = prompts_.lock()) prompts->waitHinted(sessionID, at);
}

void PromptsForHooks::askedOnScreen(SessionHost& host, std::vector<core::UserQuestion> questions,
                                    base::Date now) {
  if (auto prompts = prompts_.lock()) prompts->askedOnScreen(host, std::move(questions), now);
}

void PromptsForHooks::leftToTerminal(SessionHost& host, std::vector<core::UserQuestion> questions,
                                     base::Date now) {
  if (auto prompts = prompts_.lock()) prompts->leftToTerminal(host, std::move(questions), now);
}

void PromptsForHooks::answeredHere(SessionHost& host, base::Date now) {
  if (auto prompts = prompts_.lock()) prompts->answeredHere(host, now);
}

}  // namespace varnel::kit
