#include "platform/instance/node_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>

#include "base/files/atomic_file.h"
#include "base/testing/eventually.h"
#include "platform/instance/node_files_test_support.h"

namespace varnel::platform {
namespace VARNEL_UNITY_ID {

using namespace std::chrono_literals;
using testing::TempFolder;

std::string readFile(const std::filesystem::path& path) {
  auto text = base::readWholeFile(path);
  return text.isOk() ? text.releaseValue() : "<missing>";
}

// The clock starts at 2026-01-01T00:00:00Z.
class NodeLogTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(::pipe2(pipe_, O_CLOEXEC | O_NONBLOCK), 0); }
  void TearDown() override {
    ::close(pipe_[0]);
    ::close(pipe_[1]);
  }
  std::string takeStandardError() {
    std::string text;
    char buffer[4096];
    ssize_t got;
    while ((got = ::read(pipe_[0], buffer, sizeof buffer)) > 0) text.append(buffer, got);
    return text;
  }
  base::ManualClock clock;
  int pipe_[2];
};

TEST_F(NodeLogTest, LinesGoToStandardErrorUntilAFileIsUsed) {
  NodeLog log(clock, pipe_[1]);
  log.warn("x");
  clock.advance(18s);
  log.info("세션을 시작했어요");
  log.error("e");
  EXPECT_EQ(takeStandardError(),
            "2026-01-01T00:00:00Z WARN x\n"
            "2026-01-01T00:00:18Z INFO 세션을 시작했어요\n"
            "2026-01-01T00:00:18Z ERROR e\n");
}

TEST_F(NodeLogTest, ControlCharactersInMessagesCannotForgeLines) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"name\n2026-01-01T00:00:00Z ERROR forged", "name\\n2026-01-01T00:00:00Z ERROR forged"},
      {"a\rb\tc", "a\\rb\\tc"},
      {std::string("bell\x07" "esc\x1b[31m", 13), "bell\\x07esc\\x1b[31m"},
      {"del\x7f", "del\\x7f"},
      {"한국어 그대로", "한국어 그대로"},
  };
  for (const auto& [message, escaped] : cases) {
    SCOPED_TRACE(escaped);
    EXPECT_EQ(NodeLog::escapeControls(message), escaped);
  }
  NodeLog log(clock, pipe_[1]);
  log.info("two\nlines");
  EXPECT_EQ(takeStandardError(), "2026-01-01T00:00:00Z INFO two\\nlines\n");
}

TEST_F(NodeLogTest, FileRotatesOnceOverTheLimitAndKeepsOneOldFile) {
  TempFolder dir;
  const auto path = dir.path() / "state" / "node.log";
  NodeLog log(clock, pipe_[1]);
  const std::string line = NodeLog::formatLine(clock.wallNow(), LogLevel::Info, "0123456789");
  const std::uint64_t limit = line.size() * 3;  // exactly three lines fit
  log.use(MUST(LogFile::open(path, limit)));
  for (int i = 0; i < 3; ++i) log.info("0123456789");
  log.flush();
  EXPECT_EQ(readFile(path).size(), limit) << "a file of exactly the limit is not rotated";
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "state" / "node.log.1"));
  log.info("0123456789");  // now over: rotated at once
  log.flush();
  EXPECT_EQ(readFile(path), "");
  EXPECT_EQ(readFile(dir.path() / "state" / "node.log.1").size(), limit + line.size());
  log.info("after");
  log.flush();
  EXPECT_EQ(readFile(path), "2026-01-01T00:00:00Z INFO after\n");
  // The next rotation replaces node.log.1.
  for (int i = 0; i < 4; ++i) log.info("0123456789");
  log.flush();
  EXPECT_EQ(readFile(dir.path() / "state" / "node.log.1").substr(0, 32),
            "2026-01-01T00:00:00Z INFO after\n");
  EXPECT_EQ(takeStandardError(), "");
}

TEST_F(NodeLogTest, AnExistingFileOverTheLimitIsRotatedOnOpen) {
  TempFolder dir;
  const auto path = dir.path() / "node.log";
  MUST(base::replaceFile(path, std::string(100, 'x')));
  auto file = MUST(LogFile::open(path, 50));
  EXPECT_EQ(readFile(path), "");
  EXPECT_EQ(readFile(dir.path() / "node.log.1"), std::string(100, 'x'));
}

TEST_F(NodeLogTest, AFailingAppendFallsBackToStandardError) {
  // node.log is a link to /dev/full: every append fails with ENOSPC, as on a full disk.
  TempFolder dir;
  const auto path = dir.path() / "node.log";
  std::filesystem::create_symlink("/dev/full", path);
  NodeLog log(clock, pipe_[1]);
  log.use(MUST(LogFile::open(path, LogFile::defaultLimit, pipe_[1])));
  log.error("disk full");
  log.flush();
  EXPECT_EQ(takeStandardError(), "2026-01-01T00:00:00Z ERROR disk full\n");
}

// node.log is a FIFO that nobody reads once its buffer is full, so every append blocks, as
// on a stuck disk (a hung network mount): a thread that logs must not wait for it, the
// queue for it stays bounded (lines past it go to standard error), and what was queued
// reaches the file once it takes writes again.
TEST_F(NodeLogTest, AStuckFileHoldsUpNoThreadThatLogs) {
  TempFolder dir;
  const auto path = dir.path() / "node.log";
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  const int reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  NodeLog log(clock, pipe_[1]);
  log.use(MUST(LogFile::open(path, LogFile::defaultLimit, pipe_[1])));
  const std::string message(1000, 'm');
  const std::string line = NodeLog::formatLine(clock.wallNow(), LogLevel::Info, message);
  // What the file can get without a drop: the FIFO's buffer, the batch the writer holds
  // while it is stuck, and a full queue behind it. Half as many lines again are logged.
  const int fifoBytes = ::fcntl(reader, F_GETPIPE_SZ);
  ASSERT_GT(fifoBytes, 0);
  const std::size_t held = static_cast<std::size_t>(fifoBytes) + 2 * LogFile::queueLimit;
  const int kLines = static_cast<int>(held * 3 / 2 / line.size());
  auto logging = std::async(std::launch::async, [&] {
    for (int i = 0; i < kLines; ++i) log.info(message);
  });
  EXPECT_EQ(logging.wait_for(test_support::kPatience), std::future_status::ready)
      << "a thread that logs waited for the file";
  // Whatever happened, the file takes writes again now, so nothing started here stays stuck.
  auto flushed = std::async(std::launch::async, [&] {
    logging.wait();
    log.flush();
  });
  std::string fromFile;
  char buffer[65536];
  const auto deadline = std::chrono::steady_clock::now() + test_support::kPatience;
  for (;;) {
    const bool done = flushed.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    ssize_t got;
    while ((got = ::read(reader, buffer, sizeof buffer)) > 0) fromFile.append(buffer, got);
    if (done || std::chrono::steady_clock::now() > deadline) break;
    pollfd readable{reader, POLLIN, 0};
    (void)::poll(&readable, 1, 100);
  }
  ::close(reader);
  ASSERT_EQ(flushed.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  const std::string toStandardError = takeStandardError();
  // Whole lines only, in both places; the file got at least a queue's worth.
  EXPECT_EQ(fromFile.size() % line.size(), 0u);
  EXPECT_GE(fromFile.size(), LogFile::queueLimit - line.size());
  EXPECT_LE(fromFile.size(), held) << "the queue grew past its limit";
  EXPECT_FALSE(toStandardError.empty()) << "lines past the queue were dropped silently";
  EXPECT_EQ(toStandardError.size() % line.size(), 0u);
}

}  // namespace
}  // namespace varnel::platform
