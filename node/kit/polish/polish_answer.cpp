/*
 * Settles what a prompt-polish request comes to, without touching shared state: one function
 * screens the request before an agent starts, another sorts the finished run. Both build their
 * failures through one helper and leave the text unset, which is how the log word is later told
 * apart from a success.
 */
#include "node/kit/polish/polish_answer.h"

#include "base/text/grapheme.h"
#include "base/text/whitespace.h"
#include "node/core/workspace/prompt_polish.h"

namespace varnel::kit {

namespace {

wire::WirePromptPolished polishFailure(const std::string& request, std::string_view code) {
  return wire::WirePromptPolished{.request = request, .failure = std::string(code)};
}

}  // namespace

std::optional<wire::WirePromptPolished> PolishAnswer::refusal(const std::string& request,
                                                              bool hasWorkspace,
                                                              std::string_view text,
                                                              bool agentReady) {
  using Failure = wire::WirePromptPolished::Failure;
  if (!hasWorkspace) return polishFailure(request, Failure::failed);
  // Length is counted in graphemes of the untrimmed text, not in bytes: 20000 Hangul syllables,
  // 60000 bytes of UTF-8, still pass, and one more fails.
  if (base::text::trimmingWhitespaceAndNewlines(text).empty() ||
      base::text::graphemeCount(text) > kMaxTextCharacters) {
    return polishFailure(request, Failure::failed);
  }
  // Tested last, so a blank text is "failed" even while the agent is not ready.
  if (!agentReady) return polishFailure(request, Failure::unavailable);
  return std::nullopt;
}

wire::WirePromptPolished PolishAnswer::judge(
    const std::string& request, const std::optional<platform::ClaudeCommand::Result>& run,
    double seconds, std::string_view text, std::string_view language, const Judge& accept) {
  using Failure = wire::WirePromptPolished::Failure;
  if (!run) return polishFailure(request, Failure::failed);
  if (seconds >= kTimeoutSeconds) return polishFailure(request, Failure::timeout);
  if (run->status != 0) return polishFailure(request, Failure::failed);
  std::optional<std::string> polished = core::PromptPolish::parse(run->output);
  if (!polished) return polishFailure(request, Failure::failed);
  if (!accept(text, *polished, language)) return polishFailure(request, Failure::rejected);
  return wire::WirePromptPolished{.request = request, .text = std::move(*polished)};
}

// Never yields "dropped": the desk passes that word to `logLine` itself.
std::string PolishAnswer::outcome(const wire::WirePromptPolished& answer) {
  if (answer.text) return "polished";
  return answer.failure.value_or("failed");
}

std::string PolishAnswer::logLine(std::string_view outcome,
                                  std::chrono::duration<double> sinceRequest) {
  // The cast cuts the fraction off: 1.2349 s is logged as 1234ms.
  const auto ms = static_cast<long long>(sinceRequest.count() * 1000.0);
  return "다듬기 " + std::string(outcome) + " " + std::to_string(ms) + "ms";
}

}  // namespace varnel::kit
