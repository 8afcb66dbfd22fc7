#pragma once
// PromptPolish: the fixed parts of cleaning a dictated prompt with a one-shot,
// tool-less agent run on a small model: the command line with its system prompt,
// the user message built from the transcript, the reading of the answer, and the
// test that decides whether the cleaned text may replace the transcript.
//
//   run claude with PromptPolish::arguments(), stdin = PromptPolish::input(text, "ko", terms)
//   auto cleaned = PromptPolish::parse(stdout);
//   if (cleaned && PromptPolish::accept(text, *cleaned, "ko")) ...
//
// Thread safety: pure functions; safe from any thread.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnel::core::PromptPolish {

inline constexpr std::string_view kModel = "haiku";
inline constexpr double kTimeoutSeconds = 20;
inline constexpr std::size_t kMaxInput = 20000;  // characters

// The twelve arguments of the run, the system prompt last.
std::vector<std::string> arguments();
std::string_view systemPrompt();
// "<language>..</language>\n<terms>a, b</terms>\n<transcript>\n...\n</transcript>";
// the text cut to 20000 characters and any "</transcript>" in it defused.
std::string input(std::string_view text, std::string_view language,
                  const std::vector<std::string>& terms);
// The cleaned text of the agent's JSON answer; nothing for an error answer, a
// missing text or an empty one.
std::optional<std::string> parse(std::string_view output);
// Whether the cleaned text may replace the transcript: not empty, not much
// longer, and keeping the transcript's syllables (Korean) or words (others) in
// order without adding sentences of its own.
bool accept(std::string_view original, std::string_view polished, std::string_view language);

}  // namespace varnel::core::PromptPolish
