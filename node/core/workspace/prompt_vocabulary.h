#pragma once
// PromptVocabulary: the technical terms a user likely meant when dictating a
// prompt, from the names in the session's workspace and the English words of its
// recent chat, ranked best first; its stop words are also the function words the
// polish acceptance test counts.
//
//   PromptVocabulary::terms({"src/App.tsx"}, {"fix App.tsx please"}, 600)
//   // {"App.tsx", "App", "src", "fix", "please"}
//
// Thread safety: pure functions; safe from any thread.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace varnel::core::PromptVocabulary {

inline constexpr std::int64_t kLimit = 600;

// One of the 49 English stop words (compared lower-cased).
bool isStopWord(std::string_view word);
// Words that start with an ASCII letter or "_" and go on over letters, digits,
// "_", "-" and "."; trailing "." and "-" removed; only those of 2 or more
// characters that are no stop word.
std::vector<std::string> asciiWords(std::string_view text);
// The best `limit` terms: most seen first, then latest in the chat, then by name.
std::vector<std::string> terms(const std::vector<std::string>& paths,
                               const std::vector<std::string>& chat, std::int64_t limit);

}  // namespace varnel::core::PromptVocabulary
