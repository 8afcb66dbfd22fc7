#include "base/json/json_utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace varnel::base {
namespace {

struct RepairCase {
  std::string_view bytes;
  std::size_t validPrefix;
  std::string_view repaired;
};

// One U+FFFD per maximal subpart of an ill-formed sequence.
TEST(JsonUtf8, ReplacesMaximalSubparts) {
  using namespace std::string_view_literals;
  const RepairCase cases[] = {
      {"", 0, ""},
      {"plain ascii, long enough for words", 34, "plain ascii, long enough for words"},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", 9, "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"\xF4\x8F\xBF\xBF", 4, "\xF4\x8F\xBF\xBF"},  // U+10FFFF
      {"a\x80", 1, "a\xEF\xBF\xBD"},
      {"\xC1\xBF", 0, "\xEF\xBF\xBD\xEF\xBF\xBD"},           // overlong lead
      {"\xE0\x80\x80", 0, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // overlong
      {"\xE0\xA0", 0, "\xEF\xBF\xBD"},                       // truncated
      {"\xED\x9F\xBF", 3, "\xED\x9F\xBF"},                    // U+D7FF
      {"\xED\xA0\x80", 0, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xF0\x90\x80", 0, "\xEF\xBF\xBD"},
      {"\xF0\x80\x80\x80", 0, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xF5\x80", 0, "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xE2\x82x\xE2\x82\xAC", 0, "\xEF\xBF\xBDx\xE2\x82\xAC"},
      {"12345678\xFF", 8, "12345678\xEF\xBF\xBD"},
      {"\0\x7F"sv, 2, "\0\x7F"sv},
  };
  for (const RepairCase& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    EXPECT_EQ(validUtf8Prefix(c.bytes), c.validPrefix);
    std::string out = "<";
    appendUtf8Repaired(out, c.bytes);
    EXPECT_EQ(out, "<" + std::string(c.repaired));
  }
}

}  // namespace
}  // namespace varnel::base
