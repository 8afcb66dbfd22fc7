/*
 * Checks the log's offsets, its wrapping and its line-aligned replay. One test uses fixed numbers,
 * one compares random appends and copies with a plain string that keeps everything, and one runs a
 * table of replay cases around the cut.
 */
#include "node/kit/terminal/output_log.h"

#include <gtest/gtest.h>

#include <random>

namespace varnel::kit {
namespace VARNEL_UNITY_ID {

TEST(OutputLog, KeepsTheLastCapacityBytesAtTheirOffsets) {
  OutputLog log(8);
  log.append("0123456789");
  EXPECT_EQ(log.begin(), 2u);
  EXPECT_EQ(log.end(), 10u);
  std::string out;
  EXPECT_EQ(log.copy(4, 3, out), 4u);
  EXPECT_EQ(out, "456");
  out.clear();
  EXPECT_EQ(log.copy(0, 100, out), 2u);  // below begin: from the oldest held
  EXPECT_EQ(out, "23456789");
}

// Appends of every size against a plain string: the ring wraps, and every copy returns
// exactly the bytes at those offsets.
TEST(OutputLog, RingMatchesAPlainStringAcrossWraps) {
  // With capacity 1 every non-empty append replaces the whole storage; the larger capacities also
  // reach the growing and overwriting branches.
  for (std::size_t capacity : {1u, 7u, 64u, 1000u}) {
    SCOPED_TRACE(capacity);
    OutputLog log(capacity);
    std::string all;
    // Seeding with the capacity makes a failing step repeat on the next run.
    std::mt19937 random(static_cast<unsigned>(capacity));
    for (int step = 0; step < 400; ++step) {
      // Sizes run from 0 to twice the capacity, so empty pieces and pieces larger than the log
      // both occur.
      std::string piece(random() % (capacity * 2 + 1), '\0');
      for (char& c : piece) c = static_cast<char>('a' + random() % 26);
      log.append(piece);
      all += piece;
      ASSERT_EQ(log.end(), all.size());
      ASSERT_EQ(log.stored(), std::min(capacity, all.size()));
      // The offset may equal `end()`, where `copy` and `substr` both yield nothing.
      const std::uint64_t from = log.begin() + random() % (log.stored() + 1);
      const std::size_t max = random() % (capacity + 2);
      std::string out;
      ASSERT_EQ(log.copy(from, max, out), from);
      ASSERT_EQ(out, all.substr(from, max));
    }
  }
}

TEST(OutputLog, ReplayStartsAtALineWhenOlderOutputWasCut) {
  struct Case {
    const char* name;
    std::string output;
    std::string expected;
  };
  const std::size_t limit = OutputLog::replayLimit;
  std::string long300k(300000, 'x');
  std::string withLine = long300k;
  // The tail starts at 300000 - 262144 = 37856, so this line feed has index 100 in it and the
  // replay begins at tail index 101.
  withLine[300000 - limit + 100] = '\n';
  std::string lineTooLate = long300k;
  // Tail index 16384 is the first one past the searched window, which covers 0 to 16383.
  lineTooLate[300000 - limit + 16384] = '\n';
  const Case cases[] = {
      {"nothing", "", ""},
      {"short output as it is", std::string(100, 'a'), std::string(100, 'a')},
      {"short output keeps a leading line", "ab\ncd", "ab\ncd"},
      {"cut at the first line feed near the start", withLine, withLine.substr(300000 - limit + 101)},
      {"no line feed within 16384 bytes: the exact tail", lineTooLate, lineTooLate.substr(300000 - limit)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The capacity of 1048576 exceeds every case's output, so the log drops nothing and any cut
    // comes from `replay`.
    OutputLog log(1 << 20);
    log.append(c.output);
    EXPECT_EQ(log.replay(), c.expected);
  }
}

}  // namespace VARNEL_UNITY_ID
}  // namespace varnel::kit
