/*
 * Checks the byte limit, the dropped count and the joining of split characters, using small limits
 * so that each cut can be followed by hand. Expected values pair the kept text with the number of
 * dropped bytes.
 */
#include "node/core/workspace/run_output_buffer.h"

#include <gtest/gtest.h>

#include <limits>

namespace varnel::core {
namespace VARNEL_UNITY_ID {

using Taken = std::pair<std::string, std::int64_t>;

// Ten bytes fit exactly and the eleventh pushes out one. With limit 4, "ab가" has 5 bytes and loses
// only "a".
TEST(RunOutputBuffer, KeepsTheNewestBytesAtCharacterStarts) {
  RunOutputBuffer tenBytes(10);
  tenBytes.append("abcdefghij");
  tenBytes.append("k");
  tenBytes.append("");
  EXPECT_EQ(tenBytes.take(), (Taken{"bcdefghijk", 1}));
  EXPECT_TRUE(tenBytes.isEmpty());

  RunOutputBuffer four(4);
  four.append("ab");
  four.append("가");
  EXPECT_EQ(four.take(), (Taken{"b가", 1}));
  four.append("a");
  // "a가" fills the 4 bytes; the next "가" forces a cut inside the first one, so all 4 older bytes
  // go.
  four.append("가");
  four.append("가");
  EXPECT_EQ(four.take(), (Taken{"가", 4}));
  EXPECT_EQ(RunOutputBuffer().limit(), 65536);
}

// Two bytes cut from "abcdef" and three noted make 5; the negative note adds nothing. A count
// without text still makes the buffer non-empty.
TEST(RunOutputBuffer, DroppedCounts) {
  RunOutputBuffer buffer(4);
  buffer.append("abcdef");  // over the limit
  buffer.append("");        // changes nothing
  buffer.noteDropped(-5);
  buffer.noteDropped(3);
  EXPECT_EQ(buffer.take(), (Taken{"cdef", 5}));
  buffer.noteDropped(3);
  EXPECT_FALSE(buffer.isEmpty());
}

// The second note already reaches the maximum, and the four bytes cut by append must leave it
// there.
TEST(RunOutputBuffer, DroppedCountSaturatesInsteadOfWrapping) {
  constexpr std::int64_t kMost = std::numeric_limits<std::int64_t>::max();
  RunOutputBuffer buffer(4);
  buffer.noteDropped(kMost - 1);
  buffer.noteDropped(5);
  buffer.append("abcdefgh");
  EXPECT_EQ(buffer.take(), (Taken{"efgh", kMost}));
}

TEST(UTF8Chunks, CharactersCutByChunks) {
  UTF8Chunks decoder;
  const std::string han = "한";
  EXPECT_EQ(decoder.feed(han.substr(0, 1)), "");
  EXPECT_EQ(decoder.feed(han.substr(1, 1)), "");
  EXPECT_EQ(decoder.feed(han.substr(2, 1)), "한");
  // The emoji's first two bytes stay behind while the finished "a" comes out.
  EXPECT_EQ(decoder.feed("a\xF0\x9F"), "a");
  EXPECT_EQ(decoder.feed("\x98\x80!"), "\U0001F600!");
  EXPECT_EQ(decoder.finish(), "");

  UTF8Chunks cut;
  EXPECT_EQ(cut.feed("\xC3"), "");
  EXPECT_EQ(cut.finish(), "\uFFFD");
  EXPECT_EQ(cut.finish(), "");

  UTF8Chunks continuations;
  // None of these bytes can start a character, so waiting would not help and each is replaced at
  // once.
  EXPECT_EQ(continuations.feed("\x80\x80\x80\x80\x80"), "\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD");
  EXPECT_EQ(continuations.finish(), "");
}

}  // namespace
}  // namespace varnel::core
