/*
 * Checks byteLines with single calls from a table and with one line spread over three calls, then
 * checks that split decodes only once a line is complete.
 */
#include "node/core/transcript/line_chunker.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace varnel::core {
namespace VARNEL_UNITY_ID {

using Lines = std::vector<std::string>;

TEST(LineChunker, CutsAtLineFeedsAndCarriesTheRest) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string carry;
    Lines lines;
    std::string newCarry;
  };
  const std::vector<Case> cases = {
      {"no line feed carries everything", "abc", "", {}, "abc"},
      {"carry grows without a line feed", "def", "abc", {}, "abcdef"},
      {"ending in a line feed leaves no carry", "a\nb\n", "", {"a", "b"}, ""},
      {"consecutive line feeds give no empty lines", "\n\na\n\n\nb\n", "", {"a", "b"}, ""},
      {"carry completes the first line", "c\nd", "ab", {"abc"}, "d"},
      {"a lone line feed ends the carry", "\n", "ab", {"ab"}, ""},
      {"carriage return stays", "a\r\nb\r\n", "", {"a\r", "b\r"}, ""},
      {"empty input", "", "", {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The carry is copied in from the const case, so c.carry still holds its text if a check
    // fails.
    auto out = LineChunker::byteLines(c.bytes, c.carry);
    EXPECT_EQ(out.lines, c.lines);
    EXPECT_EQ(out.carry, c.newCarry);
  }
}

TEST(LineChunker, LineSplitOverThreeReadsComesOutOnceWhole) {
  auto first = LineChunker::byteLines("{\"a\":", {});
  EXPECT_TRUE(first.lines.empty());
  // Each call gets the carry of the one before; leaving it out would lose the start of the line.
  auto second = LineChunker::byteLines("1,\"b\"", std::move(first.carry));
  EXPECT_TRUE(second.lines.empty());
  auto third = LineChunker::byteLines(":2}\nnext", std::move(second.carry));
  EXPECT_EQ(third.lines, (Lines{"{\"a\":1,\"b\":2}"}));
  EXPECT_EQ(third.carry, "next");
}

TEST(LineChunker, SplitDecodesACharacterCutBetweenReads) {
  const std::string word = "한글";  // 6 bytes
  // Four bytes are the whole first character (3 bytes) and one byte of the second. Decoding now
  // would damage that second character.
  auto first = LineChunker::split(word.substr(0, 4), {});
  EXPECT_TRUE(first.lines.empty());
  // The lone 0xFF is never valid UTF-8 and comes out as U+FFFD, the bytes EF BF BD.
  auto second = LineChunker::split(word.substr(4) + "\n\xff\n", std::move(first.carry));
  EXPECT_EQ(second.lines, (Lines{"한글", "\xEF\xBF\xBD"}));
}

}  // namespace
}  // namespace varnel::core
