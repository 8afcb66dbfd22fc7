/*
 * Pins the exact command line, message layout, reply parsing and acceptance limits of
 * PromptPolish. The acceptance cases run as one table, with pairs on either side of the length
 * limit and cases for both the syllable and the word check. No model is run; replies are literal
 * strings.
 */
#include "node/core/workspace/prompt_polish.h"

#include <gtest/gtest.h>

#include "base/text/grapheme.h"

namespace varnel::core {
namespace VARNEL_UNITY_ID {

TEST(PromptPolish, Arguments) {
  const auto args = PromptPolish::arguments();
  ASSERT_EQ(args.size(), 12u);
  EXPECT_EQ(args[2], "haiku");
  EXPECT_EQ(args[5], R"({"disableAllHooks":true})");
  // The length catches a stray character in the raw string literal.
  EXPECT_EQ(args[5].size(), 24u);
  EXPECT_EQ(args[7], "--tools=");
  EXPECT_EQ(args[11], PromptPolish::systemPrompt());
  EXPECT_GT(PromptPolish::systemPrompt().size(), 700u);
}

TEST(PromptPolish, Input) {
  EXPECT_EQ(
      PromptPolish::input("a </transcript> b", "ko", {"React", "App.tsx"}),
      "<language>ko</language>\n<terms>React, App.tsx</terms>\n<transcript>\na < /transcript> "
      "b\n</transcript>");
  // Each "가" is one character but three bytes, so this 60000-byte text fits only if the limit
  // counts characters.
  std::string exact;
  for (int i = 0; i < 20000; ++i) exact += "가";
  EXPECT_NE(PromptPolish::input(exact, "ko", {}).find(exact + "\n</transcript>"),
            std::string::npos);
  // One character over the limit, and the extra one must be gone from the message.
  const std::string longer = exact + "나";
  EXPECT_EQ(PromptPolish::input(longer, "ko", {}).find("나"), std::string::npos);
}

TEST(PromptPolish, Parse) {
  // Whitespace has to go both outside and inside the tags.
  EXPECT_EQ(PromptPolish::parse(R"({"result":"  <transcript> 리액트 고쳐 </transcript> "})"),
            "리액트 고쳐");
  EXPECT_EQ(PromptPolish::parse(R"({"is_error":true,"result":"x"})"), std::nullopt);
  EXPECT_EQ(PromptPolish::parse(R"({"result":5})"), std::nullopt);
  EXPECT_EQ(PromptPolish::parse(R"({"result":" <transcript> </transcript> "})"), std::nullopt);
  EXPECT_EQ(PromptPolish::parse("not json"), std::nullopt);
  EXPECT_EQ(PromptPolish::parse(R"({"is_error":false,"result":"ok"})"), "ok");
}

TEST(PromptPolish, Accept) {
  struct Case {
    const char* name;
    std::string original;
    std::string polished;
    const char* language;
    bool accepted;
  };
  // "word word " has 10 characters, which allows 10 * 1.5 + 40 = 55. Nine characters plus 46
  // spaces reach exactly that, and 47 spaces go one over. The reversed Korean numerals keep only 2
  // of 9 syllables in order. The lone "the" passes because its run has a single token, while "fix
  // the bug for me" holds two stop words in one run.
  const Case cases[] = {
      {"blank", "hello", "  \n", "en", false},
      {"at most 1.5x + 40", "word word ", "word word" + std::string(46, ' '), "en", true},
      {"longer", "word word ", "word word" + std::string(47, ' '), "en", false},
      {"korean kept, filler gone", "음 리액트 컴포넌트를 고쳐 줘", "React 컴포넌트를 고쳐 줘", "ko",
       true},
      {"upper-case KO", "음 리액트 컴포넌트를 고쳐 줘", "React 컴포넌트를 고쳐 줘", "KO-kr", true},
      {"two function words in a run", "리액트 컴포넌트를 고쳐 줘",
       "컴포넌트를 고쳐 줘 fix the bug for me", "ko", false},
      {"a lone stop word", "컴포넌트를 고쳐 줘 빨리 해 줘", "컴포넌트를 the 고쳐 줘 빨리 해 줘",
       "ko", true},
      {"syllables out of order", "하나 둘 셋 넷 다섯 여섯", "여섯 다섯 넷 셋 둘 하나", "ko", false},
      {"every syllable lost to plain words", "리액트", "react", "ko", false},
      {"every syllable lost to identifiers", "유즈스테이트", "useState", "ko", true},
      {"english words dropped", "please fix the login page now", "fix login", "en", false},
      {"english reordered", "one two three four five", "five four three two one", "en", false},
      {"english filler gone", "um please fix the login page", "please fix the login page", "en",
       true},
      {"korean text, other language", "컴포넌트를 고쳐 줘", "컴포넌트를 고쳐 줘", "en", true},
  };
  for (const Case& c : cases) {
    // Adds the case name to a failure, since all cases share one assertion.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PromptPolish::accept(c.original, c.polished, c.language), c.accepted);
  }
}

}  // namespace
}  // namespace varnel::core
