/*
 * Checks TranscriptTail against real files: where a tail opens, which lines come out as the file
 * grows, and how it takes truncation, replacement and overlong lines. The fixture gives each test
 * its own directory and one path. Tests change the file with write and append, then call
 * readBytes, which hands back both the lines and the tail to go on from. A test must store that
 * returned tail before reading again, and drain does this in a loop until the offset stands still.
 */
#include "node/core/transcript/transcript_tail.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace varnel::core {
namespace VARNEL_UNITY_ID {

namespace fs = std::filesystem;

class TailTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name together keep tests that run at the same time out of each
    // other's directory.
    dir_ = fs::temp_directory_path() /
           ("varnel-tail-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an earlier run with the same process id may have left, so that the missing-file
    // test really finds no file.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    path_ = (dir_ / "t.jsonl").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Truncates in place, so the path keeps its inode, unlike the rename in the replacement test.
  // The temporary stream closes at the end of the statement, so the bytes are in the file before
  // the next read. Binary mode keeps "\r\n" as given.
  void write(const std::string& bytes) {
    std::ofstream(path_, std::ios::binary | std::ios::trunc) << bytes;
  }
  void append(const std::string& bytes) {
    std::ofstream(path_, std::ios::binary | std::ios::app) << bytes;
  }

  // Reads until nothing new comes; the texts of the lines.
  std::vector<std::string> drain(TranscriptTail& tail) {
    std::vector<std::string> out;
    for (;;) {
      auto read = tail.readBytes(TranscriptTail::defaultInitialBytes);
      // Compared before tail is overwritten. A truncated file counts as moved too, since its
      // offset goes back to 0, so the loop reads once more from there.
      const bool moved = read.tail.offset() != tail.offset();
      tail = read.tail;
      for (auto& line : read.lines) {
        // Copies the bytes, because a line only views the buffer of its read, which is gone after
        // this turn of the loop.
        out.push_back(line.overlong ? std::string("<overlong>") : std::string(line.bytes));
      }
      if (!moved) return out;
    }
  }

  fs::path dir_;
  std::string path_;
};

std::string numbered(int count, std::size_t width) {
  std::string out;
  for (int i = 0; i < count; ++i) {
    std::string line = std::to_string(i);
    line.resize(width - 1, 'x');
    out += line + "\n";
  }
  return out;
}

TEST_F(TailTest, LargeFileStartsAtTheFirstWholeLineOfItsEndStretch) {
  // 10 MiB of 100-byte lines: the end stretch starts at 2 MiB, inside line 20971.
  write(numbered(104857, 100) + std::string(6 * 16, 'y') + "\n");
  auto tail = TranscriptTail::open(path_, TranscriptTail::defaultInitialBytes);
  const std::uint64_t size = fs::file_size(path_);
  const std::uint64_t start = size - TranscriptTail::defaultInitialBytes;
  const std::uint64_t firstWhole = (start / 100 + 1) * 100;
  // The line the start lands in is skipped and counted at once.
  EXPECT_EQ(tail.offset(), firstWhole);
  EXPECT_EQ(tail.skippedBytes(), firstWhole);
  EXPECT_FALSE(tail.dropsPartialLine());
  auto read = tail.readBytes(TranscriptTail::defaultInitialBytes);
  ASSERT_FALSE(read.lines.empty());
  // Five characters are enough because the line number here has five digits; the padding follows
  // directly after them.
  EXPECT_EQ(read.lines.front().bytes.substr(0, 5), std::to_string(firstWhole / 100));
  EXPECT_EQ(read.tail.offset(), size);
}

TEST_F(TailTest, SmallFileIsReadFromTheStart) {
  write("a\nb\n");
  // The stretch asked for is exactly the file's 4 bytes, the edge case where the start is 0 and no
  // line is cut.
  auto tail = TranscriptTail::open(path_, 4);
  EXPECT_EQ(tail.offset(), 0u);
  EXPECT_FALSE(tail.dropsPartialLine());
  EXPECT_EQ(drain(tail), (std::vector<std::string>{"a", "b"}));
}

TEST_F(TailTest, MissingFileIsReadOnceItExists) {
  auto tail = TranscriptTail::open(path_, TranscriptTail::defaultInitialBytes);
  EXPECT_EQ(tail.offset(), 0u);
  EXPECT_TRUE(tail.readBytes(TranscriptTail::defaultInitialBytes).lines.empty());
  write("first\n");
  EXPECT_EQ(drain(tail), (std::vector<std::string>{"first"}));
}

TEST_F(TailTest, PartialLineComesOutWholeWithItsLineFeed) {
  write("one\ntw");
  auto tail = TranscriptTail::open(path_, TranscriptTail::defaultInitialBytes);
  EXPECT_EQ(drain(tail), (std::vector<std::string>{"one"}));
  // The bytes after the last line feed wait in the carry and are not given out as a line.
  EXPECT_EQ(tail.carry(), "tw");
  append("o");
  EXPECT_TRUE(drain(tail).empty());
  append("\r\nthree\n");
  // Only the line feed is taken off; a carriage return before it stays part of the line.
  EXPECT_EQ(drain(tail), (std::vector<std::string>{"two\r", "three"}));
  EXPECT_EQ(tail.carry(), "");
}

TEST_F(TailTest, StartInsideALineWithoutLineFeedKeepsDroppingAndCountsIt) {
  write(std::string(30, 'a'));
  auto tail = TranscriptTail::open(path_, 10);
  EXPECT_TRUE(tail.dropsPartialLine());
  // The stretch starts at byte 20. The 20 bytes before it and the 10 read without finding a line
  // feed all count: 30.
  EXPECT_EQ(tail.skippedBytes(), 30u);
  append("bbb");
  EXPECT_TRUE(drain(tail).empty());
  EXPECT_TRUE(tail.dropsPartialLine());
  EXPECT_EQ(tail.skippedBytes(), 33u);
  append("\nline\n");
  EXPECT_EQ(drain(tail), (std::vector<std::string>{"line"}));
  EXPECT_FALSE(tail.dropsPartialLine());
  // Everything before the first whole line counts as skipped.
  EXPECT_EQ(tail.skippedBytes(), 34u);
}

TEST_F(TailTest, TruncatedFileStartsOverAtZero) {
  write("a\nb\n");
  auto tail = TranscriptTail::open(path_, TranscriptTail::defaultInitialBytes);
  drain(tail);
  // The tail stands at 4 while the file now has 0 bytes; a file shorter than the offset is the
  // sign of truncation.
  write("");
  EXPECT_TRUE(drain(tail).empty());
  EXPECT_EQ(tail.offset(), 0u);
  append("c\n");
  EXPECT_EQ(drain(tail), (std::vector<std::string>{"c"}));
}

TEST_F(TailTest, FileReplacedByALongerOneIsReadAnew) {
  write("old-1\nold-2\n");
  auto tail = TranscriptTail::open(path_, TranscriptTail::defaultInitialBytes);
  drain(tail);
  // Another file put at the path, longer than what was read: only the inode
  // tells it apart.
  const std::string other = (dir_ / "new.jsonl").string();
  // 18 bytes against the 12 already read. Going on from offset 12 would give "new-3" alone.
  std::ofstream(other, std::ios::binary) << "new-1\nnew-2\nnew-3\n";
  fs::rename(other, path_);
  EXPECT_EQ(drain(tail), (std::vector<std::string>{"new-1", "new-2", "new-3"}));
}

TEST_F(TailTest, OneReadTakesABoundedStretchAndTheNextReadsGoOn) {
  // Opened while empty, so the tail starts at 0. Opened after the append it would start in the end
  // stretch and skip the lines before it.
  write("");
  auto tail = TranscriptTail::open(path_, TranscriptTail::defaultInitialBytes);
  const std::string body = numbered(200000, 100);  // 20 MB appended at once
  append(body);
  auto read = tail.readBytes(TranscriptTail::defaultInitialBytes);
  EXPECT_EQ(read.tail.offset(), TranscriptTail::maxReadBytes);
  std::size_t lines = read.lines.size();
  tail = read.tail;
  lines += drain(tail).size();
  // No line is lost or doubled where a read stops inside one: its first part is carried into the
  // next read.
  EXPECT_EQ(lines, 200000u);
  EXPECT_EQ(tail.offset(), body.size());
}

TEST_F(TailTest, OverlongLineIsDroppedWithItsSizeAndMemoryStaysBounded) {
  write("before\n");
  auto tail = TranscriptTail::open(path_, TranscriptTail::defaultInitialBytes);
  drain(tail);
  const std::size_t longSize = TranscriptTail::maxLineBytes + 5 * 1048576;
  append(std::string(longSize, 'z'));
  // An overlong line is reported only when its line feed arrives, so nothing comes out yet.
  EXPECT_TRUE(drain(tail).empty());
  EXPECT_LE(tail.carry().size(), TranscriptTail::maxLineBytes);
  append("\nafter\n");
  // The lines view their reads' buffers: keep the reads.
  std::vector<TranscriptTail::ByteRead> reads;
  std::vector<TranscriptTail::Line> lines;
  for (;;) {
    auto read = tail.readBytes(TranscriptTail::defaultInitialBytes);
    if (read.tail.offset() == tail.offset()) break;
    tail = read.tail;
    lines.insert(lines.end(), read.lines.begin(), read.lines.end());
    reads.push_back(std::move(read));
  }
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].overlong);
  // The size counts the dropped bytes too, but not the line feed.
  EXPECT_EQ(lines[0].size, longSize);
  EXPECT_EQ(lines[1].bytes, "after");
}

TEST_F(TailTest, FileWithoutLineFeedsDoesNotGrowTheCarry) {
  // A sparse file of zero bytes: 100 MiB and not one line feed.
  write("");
  auto tail = TranscriptTail::open(path_, TranscriptTail::defaultInitialBytes);
  fs::resize_file(path_, 100u << 20);
  EXPECT_TRUE(drain(tail).empty());
  EXPECT_EQ(tail.offset(), 100u << 20);
  EXPECT_LE(tail.carry().size(), TranscriptTail::maxLineBytes);
}

TEST_F(TailTest, TextReadDecodesAndLeavesNothingOutButOverlongLines) {
  write("ok\n\xff\n");
  auto tail = TranscriptTail::open(path_, TranscriptTail::defaultInitialBytes);
  auto read = tail.read(TranscriptTail::defaultInitialBytes);
  // The byte 0xFF is not valid UTF-8 and comes out as U+FFFD, whose three bytes are EF BF BD.
  EXPECT_EQ(read.lines, (std::vector<std::string>{"ok", "\xEF\xBF\xBD"}));
}

}  // namespace
}  // namespace varnel::core
