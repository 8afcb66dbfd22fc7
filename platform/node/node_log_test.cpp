#include "platform/node/node_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "base/files/atomic_file.h"
#include "platform/node/node_files_test_support.h"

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
  EXPECT_EQ(readFile(path).size(), limit) << "a file of exactly the limit is not rotated";
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "state" / "node.log.1"));
  log.info("0123456789");  // now over: rotated at once
  EXPECT_EQ(readFile(path), "");
  EXPECT_EQ(readFile(dir.path() / "state" / "node.log.1").size(), limit + line.size());
  log.info("after");
  EXPECT_EQ(readFile(path), "2026-01-01T00:00:00Z INFO after\n");
  // The next rotation replaces node.log.1.
  for (int i = 0; i < 4; ++i) log.info("0123456789");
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
  log.use(MUST(LogFile::open(path)));
  log.error("disk full");
  EXPECT_EQ(takeStandardError(), "2026-01-01T00:00:00Z ERROR disk full\n");
}

}  // namespace
}  // namespace varnel::platform
