/*
 * Checks TranscriptWindow on real files: which lines a window holds, its edges and flags, paging,
 * and the search for a record. Each test writes a file in its own directory, reads it through the
 * fixture's window helper and compares offsets with the sizes of the strings it wrote. The tests
 * that look at errors or at a record not found call read directly, because the helper turns both
 * into an empty window.
 */
#include "node/core/transcript/transcript_window.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "node/core/transcript/read_only_file.h"

namespace varnel::core {
namespace VARNEL_UNITY_ID {

namespace fs = std::filesystem;

// One user record without its line feed; callers add it. Neither argument is escaped, so both must
// be text that can stand in a JSON string unchanged.
std::string record(const std::string& id, const std::string& text) {
  return R"({"type":"user","uuid":")" + id + R"(","message":{"role":"user","content":")" + text +
         "\"}}";
}

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("varnel-window-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    path_ = (dir_ / "t.jsonl").string();
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Opening for output truncates, so a second write replaces the file's content.
  void write(const std::string& bytes) { std::ofstream(path_, std::ios::binary) << bytes; }

  TranscriptWindow window(std::optional<std::int64_t> around,
                          const std::optional<std::string>& id, std::int64_t span) {
    auto read = TranscriptWindow::read(path_, around, id, span);
    EXPECT_TRUE(read.isOk());
    // A record that was not found also ends here, as a default window, without failing the test;
    // only a read error does that.
    if (read.isError() || !read.value()) return {};
    return *read.value();
  }

  fs::path dir_;
  std::string path_;
};

TEST_F(WindowTest, SmallFileIsOneWindowWithoutItsUnfinishedLastLine) {
  const std::string a = record("a", "one");
  const std::string b = record("b", "two");
  write(a + "\n\n" + b);
  const TranscriptWindow w = window(std::nullopt, std::nullopt, TranscriptWindow::span);
  EXPECT_EQ(w.start, 0);
  // The last line has no line feed yet: the agent is still writing it.
  EXPECT_EQ(w.end, static_cast<std::int64_t>(a.size() + 2));
  EXPECT_FALSE(w.before);
  EXPECT_TRUE(w.after);
  ASSERT_EQ(w.lines.size(), 2u);
  EXPECT_EQ(w.lines[0].bytes, static_cast<std::int64_t>(a.size() + 1));
  EXPECT_EQ(w.lines[1], (ChatLog::Line{.entries = {}, .bytes = 1}));  // the empty line
  // Once written out, it is a line of the window.
  write(a + "\n\n" + b + "\n");
  const TranscriptWindow whole = window(std::nullopt, std::nullopt, TranscriptWindow::span);
  ASSERT_EQ(whole.lines.size(), 3u);
  EXPECT_EQ(whole.lines[2].bytes, static_cast<std::int64_t>(b.size() + 1));
  EXPECT_FALSE(whole.lines[2].entries.empty());
  EXPECT_FALSE(whole.after);
}

TEST_F(WindowTest, PositionsOutsideTheFileAreClamped) {
  std::string body;
  for (int i = 0; i < 100; ++i) body += record("r" + std::to_string(i), "x") + "\n";
  write(body);
  const auto size = static_cast<std::int64_t>(body.size());
  // Both calls must give the same window, as the centre is clamped to the size before anything is
  // read.
  EXPECT_EQ(window(size * 5, std::nullopt, 200), window(size, std::nullopt, 200));
  EXPECT_EQ(window(-40, std::nullopt, 200), window(0, std::nullopt, 200));
  EXPECT_EQ(window(0, std::nullopt, 200).start, 0);
}

TEST_F(WindowTest, PagesHoldWholeLinesAndMeetWithoutGaps) {
  std::string body;
  // Texts of 0 to 36 characters vary the line lengths, so page edges fall at different places
  // within a line.
  for (int i = 0; i < 2000; ++i) body += record("r" + std::to_string(i), std::string(i % 37, 'q')) + "\n";
  write(body);
  const auto size = static_cast<std::int64_t>(body.size());
  // Paging backwards from the end covers the file exactly once.
  std::int64_t covered = 0;
  // Where the page being checked must end: the file's size at first, then the start of the page
  // after it.
  std::int64_t nextEnd = size;
  TranscriptWindow w = window(std::nullopt, std::nullopt, 4096);
  for (;;) {
    EXPECT_EQ(w.end, nextEnd);
    EXPECT_TRUE(w.start == 0 || body[static_cast<std::size_t>(w.start - 1)] == '\n');
    EXPECT_EQ(body[static_cast<std::size_t>(w.end - 1)], '\n');
    for (const auto& line : w.lines) covered += line.bytes;
    if (!w.before) break;
    nextEnd = w.start;
    // A window centred just before the previous start; cut to end there.
    w = window(w.start - 1, std::nullopt, 4096);
    ASSERT_GE(w.end, nextEnd);
    // Drop lines at or after nextEnd, as a pager does.
    std::int64_t at = w.start;
    std::vector<ChatLog::Line> kept;
    for (const auto& line : w.lines) {
      if (at >= nextEnd) break;
      kept.push_back(line);
      // Adds up line sizes to get each line's file offset; this works only because `bytes`
      // includes the line feed.
      at += line.bytes;
    }
    w.lines = kept;
    // Checked against nextEnd on the next turn, so a gap or an overlap between two pages would
    // show there.
    w.end = at;
  }
  // Equal only if each byte was counted once.
  EXPECT_EQ(covered, size);
}

TEST_F(WindowTest, CentreInsideAHugeLineTakesTheWholeLine) {
  const std::string before = record("a", "x") + "\n";
  // Over 3 MiB with a span of 64 KiB: the first read around the middle holds neither end of the
  // line, so both the forward and the backward search have to run.
  const std::string huge = record("big", std::string(3 << 20, 'h')) + "\n";
  std::string after;
  // Enough records that the forward steps of 64 KiB do not reach the end of the file, which keeps
  // `after` true.
  for (int i = 0; i < 40000; ++i) after += record("z" + std::to_string(i), "y") + "\n";
  write(before + huge + after);
  const auto centre = static_cast<std::int64_t>(before.size() + huge.size() / 2);
  const TranscriptWindow w = window(centre, std::nullopt, 65536);
  EXPECT_EQ(w.start, static_cast<std::int64_t>(before.size()));
  ASSERT_FALSE(w.lines.empty());
  EXPECT_EQ(w.lines[0].bytes, static_cast<std::int64_t>(huge.size()));
  EXPECT_TRUE(w.before);
  EXPECT_TRUE(w.after);
}

TEST_F(WindowTest, RecordIsFoundByItsOwnUuidNotByOneInsideAToolInput) {
  // Its nested "uuid" has the value searched for and passes the check of the bytes before it; only
  // parsing the line shows that the record's own value is "d1".
  const std::string decoy =
      R"({"type":"assistant","uuid":"d1","message":{"role":"assistant","content":[{"type":"tool_use","id":"t","name":"X","input":{"uuid":"target"}}]}})";
  std::string body = decoy + "\n";
  for (int i = 0; i < 50; ++i) body += record("f" + std::to_string(i), "x") + "\n";
  const auto targetAt = static_cast<std::int64_t>(body.size());
  // A space before the colon and a tab after it, to check that blanks around the colon are
  // accepted.
  body += R"({"type":"user", "uuid" :	"target","message":{"role":"user","content":"here"}})" "\n";
  write(body);
  auto opened = ReadOnlyFile::open(path_);
  ASSERT_TRUE(opened.isOk());
  // The quoted id has 8 bytes, so no single 7-byte chunk holds it: it is found only through the
  // bytes kept between chunks. With 64, matches and line starts fall into different chunks.
  for (std::size_t chunk : {std::size_t{7}, std::size_t{64}, TranscriptWindow::locateChunk}) {
    SCOPED_TRACE(chunk);
    auto found = TranscriptWindow::locate("target", opened.value(), chunk);
    ASSERT_TRUE(found.isOk());
    EXPECT_EQ(found.value(), targetAt);
  }
  const TranscriptWindow w = window(std::nullopt, std::string("target"), 100);
  // The start of the target's line must lie inside the window; the lines around it do not matter
  // here.
  EXPECT_LE(w.start, targetAt);
  EXPECT_GT(w.end, targetAt);
}

TEST_F(WindowTest, UnknownRecordGivesNothingAndAMissingFileAnError) {
  write(record("a", "x") + "\n");
  auto read = TranscriptWindow::read(path_, std::nullopt, std::string("nope"), 100);
  ASSERT_TRUE(read.isOk());
  // A record that is absent is a successful read without a window, not an error.
  EXPECT_EQ(read.value(), std::nullopt);
  auto missing = TranscriptWindow::read((dir_ / "none.jsonl").string(), std::nullopt,
                                        std::nullopt, 100);
  ASSERT_TRUE(missing.isError());
  EXPECT_EQ(missing.error().code(), ENOENT);
}

TEST_F(WindowTest, FileWithoutLineFeedsGivesAnEmptyWindowQuickly) {
  // A sparse 300 MiB file of zero bytes: completing the centre's line and
  // finding its start both stop at their bounds.
  write("");
  fs::resize_file(path_, 300u << 20);
  // The centre is at 150 MiB and each search is bounded to 64 MiB. Backward it stops at 85 MiB,
  // forward at 215 MiB, so neither reaches an end of the file and both flags are true.
  const TranscriptWindow w = window(150 << 20, std::nullopt, TranscriptWindow::span);
  EXPECT_TRUE(w.lines.empty());
  EXPECT_TRUE(w.before);
  EXPECT_TRUE(w.after);
}

}  // namespace
}  // namespace varnel::core
