/*
 * Collects ASCII words from workspace paths and chat texts, and ranks them by how often and how
 * recently they occur. asciiWords does the splitting for both sources and drops stop words; terms
 * merges the results in a map keyed by the lower-cased word, then sorts and cuts. Paths are
 * entered before chat, which decides whose spelling is kept.
 */
#include "node/core/workspace/prompt_vocabulary.h"

#include <algorithm>
#include <array>
#include <map>

#include "base/text/case_mapping.h"

namespace varnel::core::PromptVocabulary {
namespace {

namespace btext = base::text;

// Entries must be lower case, because isStopWord lowers only the word it is given. The array size
// has to follow the list: a size too large would leave empty entries at the end, and one too small
// does not compile.
constexpr std::array<std::string_view, 49> kStopWords = {
    "the",   "and",   "for",   "with",  "this",   "that",  "from", "into", "you",  "are",
    "was",   "not",   "but",   "can",   "all",    "use",   "any",  "our",  "its",  "has",
    "had",   "have",  "will",  "would", "should", "could", "then", "than", "when", "what",
    "where", "which", "while", "there", "here",   "also",  "just", "only", "some", "more",
    "most",  "very",  "like",  "make",  "made",   "does",  "done", "each", "other"};

bool isVocabularyLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

struct VocabularyEntry {
  // The first spelling met; later ones with other capitals only raise the count.
  std::string spelling;
  std::int64_t count = 0;
  // Position of the latest use in the chat; -1 marks a term seen only in paths, which puts it
  // behind chat terms of the same count.
  std::int64_t lastSeen = -1;
};

}  // namespace

bool isStopWord(std::string_view word) {
  const std::string lowered = btext::asciiLowercased(word);
  return std::find(kStopWords.begin(), kStopWords.end(), lowered) != kStopWords.end();
}

std::vector<std::string> asciiWords(std::string_view text) {
  std::vector<std::string> out;
  std::string current;
  const auto end = [&] {
    while (!current.empty() && (current.back() == '.' || current.back() == '-')) current.pop_back();
    // Tested after trimming, so "a." is dropped as a single character and "the." as a stop word.
    if (current.size() >= 2 && !isStopWord(current)) out.push_back(current);
    current.clear();
  };
  // Bytes of non-ASCII scalars (0x80 and above) are never word characters, so a
  // byte scan ends words exactly where a scalar scan would.
  for (char c : text) {
    const bool starts = isVocabularyLetter(c) || c == '_';
    const bool continues = starts || isDigit(c) || c == '-' || c == '.';
    if (!current.empty() && continues) {
      current += c;
    } else {
      if (!current.empty()) end();
      if (starts) current += c;
    }
  }
  // A word that reaches the end of the text has no later character to end it.
  if (!current.empty()) end();
  return out;
}

std::vector<std::string> terms(const std::vector<std::string>& paths,
                               const std::vector<std::string>& chat, std::int64_t limit) {
  std::map<std::string, VocabularyEntry> entries;
  const auto addPath = [&](const std::string& word) {
    auto [it, inserted] = entries.try_emplace(btext::asciiLowercased(word), VocabularyEntry{word, 0, -1});
    it->second.count += 1;
  };
  for (const std::string& path : paths) {
    std::size_t start = 0;
    // After the last component start becomes size + 1, which ends the loop. A trailing separator
    // yields one empty component, skipped below.
    while (start <= path.size()) {
      std::size_t stop = path.find_first_of("/\\", start);
      if (stop == std::string::npos) stop = path.size();
      const std::string_view component = std::string_view(path).substr(start, stop - start);
      if (!component.empty()) {
        for (const std::string& word : asciiWords(component)) addPath(word);
        const std::size_t dot = component.rfind('.');
        // The name without its extension is added as well, so "App.tsx" gives "App.tsx" and "App".
        // Earlier words in such a name count twice: "foo bar.txt" adds "foo" two times. A leading
        // dot, as in ".gitignore", is not taken as an extension.
        if (dot != std::string_view::npos && dot > 0) {
          for (const std::string& word : asciiWords(component.substr(0, dot))) addPath(word);
        }
      }
      start = stop + 1;
    }
  }
  // Runs on across all chat texts, so the texts must come oldest first for a higher position to
  // mean a later use.
  std::int64_t position = 0;
  for (const std::string& text : chat) {
    for (const std::string& word : asciiWords(text)) {
      auto [it, inserted] =
          entries.try_emplace(btext::asciiLowercased(word), VocabularyEntry{word, 0, position});
      it->second.count += 1;
      it->second.lastSeen = std::max(it->second.lastSeen, position);
      ++position;
    }
  }
  std::vector<std::pair<std::string, VocabularyEntry>> ranked(entries.begin(), entries.end());
  // The lower-cased keys are unique, so the last comparison settles every tie and the result does
  // not depend on sort being unstable.
  std::sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) {
    if (a.second.count != b.second.count) return a.second.count > b.second.count;
    if (a.second.lastSeen != b.second.lastSeen) return a.second.lastSeen > b.second.lastSeen;
    return a.first < b.first;
  });
  std::vector<std::string> out;
  // Negative limits become 0 before the cast; -3 would otherwise turn into a huge unsigned number.
  const auto wanted = static_cast<std::size_t>(std::max<std::int64_t>(limit, 0));
  for (std::size_t i = 0; i < ranked.size() && i < wanted; ++i)
    out.push_back(ranked[i].second.spelling);
  return out;
}

}  // namespace varnel::core::PromptVocabulary
