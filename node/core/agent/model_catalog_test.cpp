/*
 * Checks ModelCatalog::isValidID row by row: the length limit, the stricter rule for the first
 * character and the set of characters allowed after it.
 */
#include "node/core/agent/model_catalog.h"

#include <gtest/gtest.h>

#include <string>

namespace varnel::core {
namespace VARNEL_UNITY_ID {

TEST(ModelCatalog, IsValidID) {
  // One "c" and 99 "x" make exactly 100 characters, the longest valid value; one more must fail.
  const std::string hundred = "c" + std::string(99, 'x');
  const std::string hundredOne = hundred + "x";
  struct Case {
    std::string value;
    bool valid;
  };
  // The last row passes its length because a string built from the bare literal would end at the
  // NUL and test the valid "op".
  const Case cases[] = {
      {"claude-opus-4-8[1m]", true},
      {"7", true},
      {"claude-haiku-4-5-20251001", true},
      {"opus", true},
      {"sonnet[1m]", true},
      {"a.b", true},
      {hundred, true},
      {hundredOne, false},
      {"", false},
      {"Opus", false},
      {"claude-Opus", false},
      {"-opus", false},
      {".opus", false},
      {"[1m]", false},
      {"opus 4", false},
      {" opus", false},
      {"opus\n", false},
      {"opus_4", false},
      {"opus/4", false},
      {"오퍼스", false},
      {"opus\xC3\xA9", false},
      {std::string("op\0us", 5), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(ModelCatalog::isValidID(c.value), c.valid);
  }
}

}  // namespace
}  // namespace varnel::core
