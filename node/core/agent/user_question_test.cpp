/*
 * Runs UserQuestion::parse over a table of JSON inputs and compares the whole result, so lost
 * neighbours, wrong order and wrongly filled optional fields all show.
 */
#include "node/core/agent/user_question.h"

#include <gtest/gtest.h>

namespace varnel::core {
namespace VARNEL_UNITY_ID {

using base::WireJSON;
using Option = UserQuestion::Option;

TEST(UserQuestion, Parse) {
  struct Case {
    const char* name;
    const char* input;
    std::vector<UserQuestion> expected;
  };
  // Fields an expected value leaves out keep their defaults: no header, no options, multiSelect
  // false. The rows on mistyped members rely on this, as {.question = "A"} also states that the
  // bad header or options left nothing behind.
  const Case cases[] = {
      {"full question",
       R"({"questions":[{"question":"Which?","header":"Build","multiSelect":true,
           "options":[{"label":"CMake","description":"Ninja files"},{"label":"Make"}]}]})",
       {{.question = "Which?",
         .header = "Build",
         .options = {{.label = "CMake", .description = "Ninja files"}, {.label = "Make"}},
         .multiSelect = true}}},
      {"questions as an object", R"({"questions":{"question":"Which?"}})", {}},
      {"no questions", R"({"plan":"x"})", {}},
      {"input not an object", R"([{"question":"Which?"}])", {}},
      {"element without question skipped, neighbours kept",
       R"({"questions":[{"question":"A"},{"header":"lost"},{"question":7},"B",{"question":"C"}]})",
       {{.question = "A"}, {.question = "C"}}},
      {"option without label skipped",
       R"({"questions":[{"question":"A","options":[{"description":"d"},{"label":1},
           {"label":"x","description":2},"y",{"label":"z"}]}]})",
       {{.question = "A", .options = {{.label = "x"}, {.label = "z"}}}}},
      {"options not an array",
       R"({"questions":[{"question":"A","options":{"label":"x"}}]})",
       {{.question = "A"}}},
      {"multiSelect as text is false",
       R"({"questions":[{"question":"A","multiSelect":"true"}]})",
       {{.question = "A"}}},
      {"multiSelect 1 is false",
       R"({"questions":[{"question":"A","multiSelect":1}]})",
       {{.question = "A"}}},
      {"header of another kind",
       R"({"questions":[{"question":"A","header":["h"]}]})",
       {{.question = "A"}}},
  };
  // The trace puts the row's name into a failure message, since the rows share one assertion line.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // value() is taken without a check, so a new row needs text that parses as JSON; only its
    // shape may be wrong.
    EXPECT_EQ(UserQuestion::parse(WireJSON::parse(c.input).value()), c.expected);
  }
}

}  // namespace
}  // namespace varnel::core
