#pragma once
// PolishAnswer: what one prompt-polish request tells its client. Requests that cannot run
// are refused before the agent starts (`refusal`); a finished run is judged in a fixed order
// (`judge`): no run, the time limit, the exit status, the agent's JSON, the acceptance test.
//
//   if (auto refused = PolishAnswer::refusal(request, hasWorkspace, text, agentReady)) ...
//   auto answer = PolishAnswer::judge(request, run, seconds, text, language, PromptPolish::accept);
//   log.info(PolishAnswer::logLine(answer, sinceRequest));
//
// Thread safety: pure functions.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "node/wire/session/wire_prompt_polished.h"
#include "platform/process/claude_command.h"

namespace varnel::kit::PolishAnswer {

inline constexpr double kTimeoutSeconds = 20.0;
inline constexpr std::size_t kMaxTextCharacters = 20000;

// Decides whether the agent's cleaned text may replace the person's.
using Judge = std::function<bool(std::string_view original, std::string_view polished,
                                 std::string_view language)>;

// The answer for a request that must not run: "failed" without a workspace for the session,
// for a text that is blank or longer than 20000 characters; "unavailable" when the agent
// program is not ready. Nothing when the request may run.
std::optional<wire::WirePromptPolished> refusal(const std::string& request, bool hasWorkspace,
                                                std::string_view text, bool agentReady);

// The answer for a finished run: `run` is nothing when the program did not start; `seconds`
// is how long it ran (a run that reached the limit is a timeout even when it exited 0).
wire::WirePromptPolished judge(const std::string& request,
                               const std::optional<platform::ClaudeCommand::Result>& run,
                               double seconds, std::string_view text, std::string_view language,
                               const Judge& accept);

// "polished", a failure code, or "dropped" for an answer nobody waits for any more.
std::string outcome(const wire::WirePromptPolished& answer);

// The INFO line of an outcome: "다듬기 <outcome> <whole milliseconds since the request>ms".
std::string logLine(std::string_view outcome, std::chrono::duration<double> sinceRequest);

}  // namespace varnel::kit::PolishAnswer
