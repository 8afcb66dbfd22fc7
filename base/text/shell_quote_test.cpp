/*
 * Compares the exact quoted form of a word with a quote, an empty word and one with a space and a
 * dollar sign.
 */
#include "base/text/shell_quote.h"

#include <gtest/gtest.h>

namespace varnel::base::text {
namespace VARNEL_UNITY_ID {

TEST(ShellQuote, Quotes) {
  EXPECT_EQ(shellQuoted("it's"), R"('it'\''s')");
  EXPECT_EQ(shellQuoted(""), "''");
  EXPECT_EQ(shellQuoted("a b$c"), "'a b$c'");
}

}  // namespace
}  // namespace varnel::base::text
