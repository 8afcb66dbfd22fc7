#include "node/core/workspace/prompt_vocabulary.h"

#include <gtest/gtest.h>

namespace varnel::core {
namespace VARNEL_UNITY_ID {

using Words = std::vector<std::string>;

TEST(PromptVocabulary, AsciiWords) {
  const std::pair<const char*, Words> cases[] = {
      {"2024-report", {"report"}},   {"build- release2...", {"build", "release2"}},
      {"a 42 The the x_y", {"x_y"}}, {"한글만", {}},
      {"리액트React를", {"React"}},  {"_private.key", {"_private.key"}},
  };
  for (const auto& [text, words] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(PromptVocabulary::asciiWords(text), words);
  }
}

TEST(PromptVocabulary, Terms) {
  EXPECT_EQ(PromptVocabulary::terms({"src/App.tsx", "README"}, {}, 600),
            (Words{"App", "App.tsx", "README", "src"}));
  // Twice in paths beats once in chat; later chat words come first; path-only
  // terms follow chat terms of the same count, by name.
  EXPECT_EQ(PromptVocabulary::terms({"lib/zeta", "lib/beta", "alpha"}, {"early then late"}, 600),
            (Words{"lib", "late", "early", "alpha", "beta", "zeta"}));
  // The first spelling wins, paths first.
  EXPECT_EQ(PromptVocabulary::terms({"Docker/x"}, {"docker DOCKER"}, 1), (Words{"Docker"}));
  EXPECT_TRUE(PromptVocabulary::terms({}, {}, 600).empty());
  EXPECT_TRUE(PromptVocabulary::terms({"abc"}, {"def"}, 0).empty());
  EXPECT_TRUE(PromptVocabulary::terms({"abc"}, {"def"}, -3).empty());
  EXPECT_TRUE(PromptVocabulary::isStopWord("Other"));
}

}  // namespace
}  // namespace varnel::core
