// The transcript reader, feed and batch: what a chat log receives from a file
// that grows, checked against one parse of the whole file, on the real CLI's
// transcripts too.

#include "node/core/transcript/transcript_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "node/core/session/session_core.h"
#include "node/core/transcript/transcript_feed.h"
#include "node/core/transcript/transcript_parser.h"

namespace varnel::core {
namespace VARNEL_UNITY_ID {

namespace fs = std::filesystem;
using base::Date;

fs::path corpus() { return fs::path(VARNEL_SHARED_DIR) / "testdata" / "claude-code"; }

std::string userLine(const std::string& id, const std::string& text) {
  return R"({"type":"user","uuid":")" + id + R"(","message":{"role":"user","content":")" + text +
         "\"}}";
}

class ReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("varnel-reader-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    path_ = (dir_ / "s.jsonl").string();
  }
  void TearDown() override { fs::remove_all(dir_); }
  void append(const std::string& bytes) {
    std::ofstream(path_, std::ios::binary | std::ios::app) << bytes;
  }
  fs::path dir_;
  std::string path_;
};

TEST_F(ReaderTest, NewPathAlwaysGivesABatchAndTheSamePathOnlyNews) {
  TranscriptReader reader;
  EXPECT_EQ(reader.read(std::nullopt), std::nullopt);
  auto first = reader.read(path_);  // the file does not exist yet
  ASSERT_TRUE(first);
  EXPECT_EQ(first->reset, 0u);
  EXPECT_TRUE(first->lines.empty());
  EXPECT_EQ(reader.read(path_), std::nullopt);
  append(userLine("u1", "hi") + "\n");
  auto second = reader.read(path_);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->reset, std::nullopt);
  ASSERT_EQ(second->lines.size(), 1u);
  EXPECT_EQ(second->lines[0].bytes, static_cast<std::int64_t>(userLine("u1", "hi").size() + 1));
  EXPECT_EQ(reader.read(std::nullopt), std::nullopt);
}

// A read with no wait on the disk, from the file the last read left open, gives what a
// read would (checked against a reader that only reads), or reads nothing and leaves it
// to a read: when the file moved, became shorter or gained more than it may take.
TEST_F(ReaderTest, ACachedReadGivesWhatAReadWouldOrLeavesItToARead) {
  const std::string first = userLine("u1", "hi") + "\n";
  const std::string second = userLine("u2", "there") + "\n";
  struct Case {
    const char* name;
    std::function<void()> change;
    bool done;
    bool heldAfter = true;  // the read after it holds the file again
  };
  const std::string other = (dir_ / "other.jsonl").string();
  for (const Case& c : std::vector<Case>{
           {"unchanged", [] {}, true},
           {"a line added", [&] { append(second); }, true},
           {"half a line added", [&] { append(second.substr(0, 10)); }, true},
           {"more added than it may take", [&] { append(userLine("u3", std::string(5000, 'a')) + "\n"); },
            false},
           {"cut short", [&] { std::ofstream(path_, std::ios::trunc) << "{}\n"; }, false},
           {"removed", [&] { fs::remove(path_); }, false, false},
           {"replaced", [&] {
              std::ofstream(other) << first << second;
              fs::rename(other, path_);
            }, false}}) {
    SCOPED_TRACE(c.name);
    fs::remove(path_);
    append(first);
    TranscriptReader reader;
    TranscriptReader twin;
    ASSERT_TRUE(reader.read(path_));
    ASSERT_TRUE(twin.read(path_));
    c.change();
    const std::optional<TranscriptBatch> expected = twin.read(std::nullopt);
    TranscriptReader::CachedRead cached = reader.readCached(4096);
    EXPECT_EQ(cached.done, c.done);
    if (cached.done) {
      EXPECT_EQ(cached.batch, expected);
    } else {
      EXPECT_EQ(cached.batch, std::nullopt);
      EXPECT_EQ(reader.read(std::nullopt), expected);  // nothing was taken
    }
    // After a read the file is held again: the next change is read with no wait (a file
    // made anew where the removed one was is another file).
    append(second);
    const std::optional<TranscriptBatch> next = twin.read(std::nullopt);
    cached = reader.readCached(4096);
    EXPECT_EQ(cached.done, c.heldAfter);
    EXPECT_EQ(cached.done ? cached.batch : reader.read(std::nullopt), next);
  }
}

// Before a first read, and while the followed file is missing, there is no file to look
// at: only a read can tell.
TEST_F(ReaderTest, ACachedReadWithoutAHeldFileIsLeftToARead) {
  TranscriptReader reader;
  EXPECT_FALSE(reader.readCached(4096).done);
  ASSERT_TRUE(reader.read(path_));  // the file does not exist yet
  EXPECT_FALSE(reader.readCached(4096).done);
  append(userLine("u1", "hi") + "\n");
  EXPECT_FALSE(reader.readCached(4096).done);
  ASSERT_TRUE(reader.read(std::nullopt));
  EXPECT_TRUE(reader.readCached(4096).done);
}

// What the page cache does not hold is left to a read, which may wait for the disk.
TEST_F(ReaderTest, ACachedReadLeavesWhatIsOnlyOnTheDiskToARead) {
  append(userLine("u1", "hi") + "\n");
  TranscriptReader reader;
  ASSERT_TRUE(reader.read(path_));
  append(userLine("u2", std::string(8192, 'a')) + "\n");
  // Written out and dropped from the page cache: clean pages go at once.
  const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ::fdatasync(fd);
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  const std::size_t size = fs::file_size(path_);
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
  ASSERT_NE(map, MAP_FAILED);
  std::vector<unsigned char> resident((size + 4095) / 4096);
  const bool dropped = ::mincore(map, size, resident.data()) == 0 &&
                       std::none_of(resident.begin() + 1, resident.end(), [](unsigned char r) { return r & 1; });
  ::munmap(map, size);
  ::close(fd);
  if (!dropped) GTEST_SKIP() << "the page cache kept the file's pages";
  // The cached read's miss starts the kernel's readahead, which a fast disk can finish
  // before the read looks again: then it has the line from the cache after all. Either
  // way the line comes whole, once, and nothing is left behind it.
  const auto cached = reader.readCached(65536);
  const auto batch = cached.done ? cached.batch : reader.read(std::nullopt);
  ASSERT_TRUE(batch);
  EXPECT_EQ(batch->lines.size(), 1u);
  EXPECT_FALSE(reader.read(std::nullopt));
}

// A noise line is passed over unparsed, yet it is part of the file: trimming the items
// before it moves the chat's start past it, or a client paging back from that start reads
// lines twice. It weighs nothing against the log's memory, which holds nothing of it.
TEST_F(ReaderTest, NoiseLinesCountTheirBytesButHoldNone) {
  const std::string noise = R"({"type":"api-request","body":")" + std::string(4000, 'p') + "\"}";
  const std::string body = userLine("u1", "a") + "\n" + noise + "\n" + noise + "\n" +
                           userLine("u2", "b") + "\n" + noise + "\n";
  const std::string last = userLine("u3", "c") + "\n";
  append(body + last);
  TranscriptSource source;
  source.follow(path_);
  ChatLog log;
  log.append(source.read());
  ASSERT_EQ(log.items().size(), 3u);
  EXPECT_EQ(log.bytes(), static_cast<std::int64_t>(body.size() + last.size()));
  // Three user lines are far below this budget; the noise alone is over it.
  const ChatLog::Limit limit{.maxItems = 10, .keepItems = 10, .maxBytes = 1000, .keepBytes = 1000};
  EXPECT_FALSE(log.trim(limit));
  ASSERT_TRUE(log.trim(ChatLog::Limit{.maxItems = 1, .keepItems = 1, .maxBytes = 1000, .keepBytes = 1000}));
  EXPECT_EQ(log.skippedBytes(), body.size());
}

// The lines before the first item (a record the agent writes ahead of the first prompt) are
// part of what that item stands for: trimming it moves the chat's start past them too, and a
// chat nothing was trimmed from still starts at the file's start.
TEST_F(ReaderTest, TheLinesBeforeTheFirstItemCountForIt) {
  const std::string head = R"({"type":"last-prompt","x":1})" "\n";
  const std::string first = userLine("u1", "a") + "\n";
  const std::string second = userLine("u2", "b") + "\n";
  append(head + first + second);
  TranscriptSource source;
  source.follow(path_);
  ChatLog log;
  log.append(source.read());
  ASSERT_EQ(log.items().size(), 2u);
  EXPECT_EQ(log.skippedBytes(), 0u);
  EXPECT_EQ(log.bytes(), static_cast<std::int64_t>(head.size() + first.size() + second.size()));
  ASSERT_TRUE(log.trim(ChatLog::Limit{.maxItems = 1, .keepItems = 1, .maxBytes = 1000, .keepBytes = 1000}));
  EXPECT_EQ(log.skippedBytes(), head.size() + first.size());
}

TEST_F(ReaderTest, ResetCountsTheLineTheReadingBeganInside) {
  // Over 8 MiB, so the reader starts inside a line near the end.
  std::string body;
  for (int i = 0; body.size() < TranscriptTail::defaultInitialBytes + 4096; ++i) {
    body += userLine("u" + std::to_string(i), std::string(200, 'a')) + "\n";
  }
  append(body);
  TranscriptReader reader;
  std::uint64_t total = 0;
  std::optional<std::uint64_t> reset;
  for (auto batch = reader.read(path_); batch; batch = reader.read(std::nullopt)) {
    if (batch->reset) reset = batch->reset;
    for (const auto& line : batch->lines) total += static_cast<std::uint64_t>(line.bytes);
  }
  ASSERT_TRUE(reset);
  EXPECT_GT(*reset, 0u);
  EXPECT_EQ(body[*reset - 1], '\n');
  // What the chat counts plus what it skipped is the whole file.
  EXPECT_EQ(*reset + total, body.size());
}

TEST_F(ReaderTest, OverlongLineArrivesAsOneMalformedLineWithItsSize) {
  append(userLine("u1", "hi") + "\n");
  TranscriptReader reader;
  SessionCore core;
  const Date now = Date::fromSecondsSince1970(1000);
  core.read(*reader.read(path_), std::nullopt, now);
  const std::size_t longSize = TranscriptTail::maxLineBytes + 1048576;
  append(std::string(longSize, 'x') + "\n" + userLine("u2", "after") + "\n");
  while (auto batch = reader.read(std::nullopt)) core.read(std::move(*batch), std::nullopt, now);
  EXPECT_EQ(core.chat().malformedLines(), 1);
  EXPECT_EQ(core.chat().items().size(), 2u);
  EXPECT_EQ(core.chat().bytes(), static_cast<std::int64_t>(fs::file_size(path_)));
}

TEST_F(ReaderTest, OverlongLineHoldsNoMemoryOfTheChat) {
  // A 40 MB line is dropped unread; the chat's memory budget must not count
  // it, or the trim would delete the live chat around it.
  append(userLine("u1", "hi") + "\n" + userLine("u2", "there") + "\n");
  TranscriptReader reader;
  SessionCore core;
  const Date now = Date::fromSecondsSince1970(1000);
  core.read(*reader.read(path_), ChatLog::Limit::node, now);
  append(std::string(40u << 20, 'x') + "\n" + userLine("u3", "after") + "\n");
  while (auto batch = reader.read(std::nullopt)) {
    core.read(std::move(*batch), ChatLog::Limit::node, now);
  }
  EXPECT_EQ(core.chat().malformedLines(), 1);
  EXPECT_EQ(core.chat().items().size(), 3u);
  EXPECT_EQ(core.chat().trimmedItems(), 0);
  // The file's offsets still add up.
  EXPECT_EQ(core.chat().skippedBytes() + static_cast<std::uint64_t>(core.chat().bytes()),
            fs::file_size(path_));
}

TEST_F(ReaderTest, FileEndingInALongUnfinishedLineOpensWithItsLastWholeLines) {
  std::string whole;
  for (int i = 0; i < 20; ++i) whole += userLine("u" + std::to_string(i), "m") + "\n";
  // The agent is still writing a record longer than the stretch a reader
  // starts with.
  append(whole + std::string(TranscriptTail::defaultInitialBytes + 4096, 'x'));
  TranscriptReader reader;
  auto batch = reader.read(path_);
  ASSERT_TRUE(batch);
  EXPECT_EQ(batch->reset, 0u);
  EXPECT_EQ(batch->lines.size(), 20u);
  // The unfinished line comes once it is written out.
  append("\n" + userLine("u20", "m") + "\n");
  std::size_t more = 0;
  while (auto next = reader.read(std::nullopt)) more += next->lines.size();
  EXPECT_EQ(more, 2u);
}

TEST_F(ReaderTest, SkipsCountedOnEveryReadInsideTheFirstLine) {
  // The file is one line longer than the stretch a reader starts with and
  // still being written: the reading begins inside it, with no whole line
  // before it to fall back on, and each later read goes on through it.
  const std::string longLine(TranscriptTail::defaultInitialBytes + 8192, 'b');
  append(longLine.substr(0, TranscriptTail::defaultInitialBytes + 4096));
  TranscriptReader reader;
  TranscriptFeed feed(ChatLog::Limit::node);
  std::optional<std::uint64_t> reset;
  auto drainReader = [&] {
    while (auto batch = reader.read(reset ? std::nullopt : std::optional<std::string>(path_))) {
      if (batch->reset) reset = batch->reset;
    }
  };
  drainReader();
  ASSERT_TRUE(feed.follow(path_));
  feed.poll();
  append(longLine.substr(TranscriptTail::defaultInitialBytes + 4096));
  drainReader();
  feed.poll();
  append("\n" + userLine("last", "z") + "\n");
  drainReader();
  const auto log = feed.poll();
  ASSERT_TRUE(log);
  // Both start where the first whole line begins.
  const std::uint64_t firstWhole = longLine.size() + 1;
  EXPECT_EQ(reset, firstWhole);
  EXPECT_EQ(log->skippedBytes(), firstWhole);
  ASSERT_EQ(log->items().size(), 1u);
}

TEST(ChatLogApply, ResetWithoutLinesEmptiesTheLogUnderANewOrigin) {
  ChatLog log = ChatLog::empty().appending(
      std::vector<TranscriptEntry>{TranscriptEntry::UserText{.id = "u1", .text = "hi"}});
  const std::int64_t origin = log.origin();
  EXPECT_TRUE(log.apply(TranscriptBatch{.reset = 0, .lines = {}}, std::nullopt));
  EXPECT_TRUE(log.items().empty());
  EXPECT_NE(log.origin(), origin);
  EXPECT_FALSE(log.apply(TranscriptBatch{}, ChatLog::Limit::node));
}

TEST_F(ReaderTest, FeedFollowsOncePollsNewLinesAndTrimsToItsLimit) {
  TranscriptFeed feed(ChatLog::Limit::node);
  EXPECT_EQ(feed.poll(), std::nullopt);
  std::string body;
  for (int i = 0; i < 6001; ++i) body += userLine("u" + std::to_string(i), "m") + "\n";
  append(body);
  auto log = feed.follow(path_);
  ASSERT_TRUE(log);
  EXPECT_TRUE(log->items().empty());
  EXPECT_EQ(feed.follow(path_), std::nullopt);
  auto polled = feed.poll();
  ASSERT_TRUE(polled);
  EXPECT_EQ(polled->items().size(), 5000u);
  EXPECT_EQ(polled->trimmedItems(), 1001);
  EXPECT_EQ(feed.poll(), std::nullopt);
}

TEST_F(ReaderTest, SessionCoreReadsABatchAsItsLines) {
  append(userLine("u1", "hi") + "\n");
  TranscriptReader reader;
  auto batch = reader.read(path_);
  ASSERT_TRUE(batch);
  SessionCore fromBatch;
  SessionCore fromLines;
  const Date now = Date::fromSecondsSince1970(1000);
  auto a = fromBatch.read(*batch, ChatLog::Limit::node, now);
  auto b = fromLines.read(batch->reset, batch->lines, ChatLog::Limit::node, now);
  EXPECT_EQ(a, b);
  EXPECT_EQ(fromBatch.chat().items(), fromLines.chat().items());
  EXPECT_EQ(fromBatch.chat().bytes(), fromLines.chat().bytes());
}

// ---- the real CLI's transcripts, appended in random pieces ----

std::vector<fs::path> corpusTranscripts() {
  std::vector<fs::path> out;
  for (const auto& entry : fs::recursive_directory_iterator(corpus() / "transcripts")) {
    if (entry.is_regular_file() && entry.path().extension() == ".jsonl") out.push_back(entry.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// What one parse of the whole file gives, line by line as the source counts.
std::vector<ChatLog::Line> oneShot(const std::string& bytes) {
  std::vector<ChatLog::Line> out;
  std::size_t start = 0;
  for (std::size_t feed; (feed = bytes.find('\n', start)) != std::string::npos; start = feed + 1) {
    const std::string_view line(bytes.data() + start, feed - start);
    if (line.empty()) continue;
    if (TranscriptParser::isNoise(line)) {
      out.push_back(ChatLog::Line{.entries = {}, .bytes = static_cast<std::int64_t>(line.size() + 1), .held = false});
    } else {
      out.push_back(ChatLog::Line{.entries = TranscriptParser::parseLine(line),
                                  .bytes = static_cast<std::int64_t>(line.size() + 1)});
    }
  }
  return out;
}

TEST_F(ReaderTest, CorpusTranscriptsAppendedInRandomPiecesReadAsOneParse) {
  const auto files = corpusTranscripts();
  ASSERT_GE(files.size(), 17u) << "the recorded CLI corpus is missing";
  std::mt19937 random(20261217);
  const Date now = Date::fromSecondsSince1970(1797478906);
  for (const fs::path& file : files) {
    SCOPED_TRACE(file.string());
    const std::string bytes = readAll(file);
    fs::remove(path_);
    std::ofstream(path_, std::ios::binary).flush();

    TranscriptReader reader;
    TranscriptFeed feed(std::nullopt);
    SessionCore followed;
    ChatLog fed = *feed.follow(path_);
    if (auto batch = reader.read(path_)) followed.read(std::move(*batch), std::nullopt, now);
    for (std::size_t at = 0; at < bytes.size();) {
      const std::size_t piece =
          std::min<std::size_t>(bytes.size() - at, 1 + random() % 4000);
      append(bytes.substr(at, piece));
      at += piece;
      if (random() % 3 == 0) continue;  // several pieces between reads now and then
      while (auto batch = reader.read(path_)) followed.read(std::move(*batch), std::nullopt, now);
      while (auto log = feed.poll()) fed = *log;
    }
    while (auto batch = reader.read(path_)) followed.read(std::move(*batch), std::nullopt, now);
    while (auto log = feed.poll()) fed = *log;

    SessionCore whole;
    whole.read(std::uint64_t{0}, oneShot(bytes), std::nullopt, now);
    EXPECT_EQ(followed.chat().items(), whole.chat().items());
    EXPECT_EQ(followed.chat().bytes(), whole.chat().bytes());
    EXPECT_EQ(followed.chat().malformedLines(), whole.chat().malformedLines());
    EXPECT_EQ(followed.agents(), whole.agents());
    EXPECT_EQ(fed.items(), whole.chat().items());
    // A poll hands out the log only when it changed, so lines that changed
    // nothing are counted in the next log handed out, not before.
    EXPECT_LE(fed.bytes(), whole.chat().bytes());
  }
}

}  // namespace
}  // namespace varnel::core
