#include "node/core/line_chunker.h"

#include <gtest/gtest.h>

namespace varnel::core {
namespace {

using Lines = std::vector<std::string>;

TEST(LineChunker, Pieces) {
  EXPECT_EQ(LineChunker::byteLines("abc", ""), (LineChunker::Chunks{{}, "abc"}));
  EXPECT_EQ(LineChunker::byteLines("def\n", "abc"), (LineChunker::Chunks{{"abcdef"}, ""}));
  EXPECT_EQ(LineChunker::byteLines("a\n\n\nb\r\nc", ""), (LineChunker::Chunks{{"a", "b\r"}, "c"}));
  // A line over three reads comes once, whole.
  auto first = LineChunker::byteLines("{\"a\":", "");
  auto second = LineChunker::byteLines("1,", first.carry);
  EXPECT_TRUE(second.lines.empty());
  EXPECT_EQ(LineChunker::byteLines("2}\n", second.carry).lines, Lines{"{\"a\":1,2}"});
  // A character cut between two reads decodes whole.
  const std::string hangul = "한";
  auto cut = LineChunker::split(hangul.substr(0, 1), "");
  EXPECT_EQ(LineChunker::split(hangul.substr(1) + "\n", cut.carry).lines, Lines{"한"});
  EXPECT_EQ(LineChunker::split("\xFF\n", "").lines, Lines{"\uFFFD"});
}

}  // namespace
}  // namespace varnel::core
