/*
 * Checks record parsing, process matching and folder reading. The parsing tests feed JSON literals
 * through parse, while the matching tests use fixed dates and a real forked child whose start
 * ticks come from ForeignProcesses. RecordFolderTest gives its test a scratch folder that is set
 * up and removed around it. The last test runs readFolder over recorded CLI session folders in the
 * shared test data.
 */
#include "node/core/transcript/claude_session_record.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/foreign_processes.h"

namespace varnel::core {
namespace VARNEL_UNITY_ID {

namespace fs = std::filesystem;
using base::Date;

fs::path corpus() { return fs::path(VARNEL_SHARED_DIR) / "testdata" / "claude-code"; }

std::optional<ClaudeSessionRecord> parse(const std::string& json) {
  return TranscriptParser::sessionRecord(json);
}

TEST(ClaudeSessionRecord, PidAndSessionIdDecideWhetherThereIsARecord) {
  struct Case {
    std::string json;
    std::optional<std::int32_t> pid;
  };
  // The pids sit on both edges of the accepted range: 0 and 2147483647 are just outside it.
  // 4294967296 would not fit an int32 at all, and the quoted "12" is a string, not a number.
  const std::vector<Case> cases = {
      {R"({"pid":1234,"sessionId":"s"})", 1234},
      {R"({"pid":1234.7,"sessionId":"s"})", 1234},
      {R"({"pid":0,"sessionId":"s"})", std::nullopt},
      {R"({"pid":-5,"sessionId":"s"})", std::nullopt},
      {R"({"pid":2147483647,"sessionId":"s"})", std::nullopt},
      {R"({"pid":4294967296,"sessionId":"s"})", std::nullopt},
      {R"({"pid":"12","sessionId":"s"})", std::nullopt},
      {R"({"sessionId":"s"})", std::nullopt},
      {R"({"pid":12,"sessionId":""})", std::nullopt},
      {R"({"pid":12})", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto record = parse(c.json);
    EXPECT_EQ(record ? std::optional(record->pid) : std::nullopt, c.pid);
  }
}

TEST(ClaudeSessionRecord, FieldsFromTheirKeys) {
  // The object is left open on purpose; with() adds the extra members and the closing brace. It
  // dereferences the result unchecked, so the members added must keep the text valid JSON.
  const std::string base = R"({"pid":7,"sessionId":"s")";
  auto with = [&](const std::string& more) { return *parse(base + more + "}"); };
  EXPECT_EQ(with(R"(,"status":"busy")").busy, true);
  EXPECT_EQ(with(R"(,"status":"shell")").busy, true);
  EXPECT_EQ(with(R"(,"status":"idle")").busy, false);
  EXPECT_EQ(with(R"(,"status":"busy")").waiting, std::nullopt);
  // A waiting record is neither busy nor idle, so busy stays unset rather than false.
  EXPECT_EQ(with(R"(,"status":"waiting")").busy, std::nullopt);
  EXPECT_EQ(with(R"(,"status":"waiting")").waiting, "permission prompt");
  EXPECT_EQ(with(R"(,"status":"waiting","waitingFor":"tool approval")").waiting, "tool approval");
  EXPECT_EQ(with(R"(,"startedAt":1700000000000)").updatedAt,
            Date::parseIso8601("2023-11-14T22:13:20Z"));
  // A present but unusable "updatedAt" must not fall back to "startedAt".
  EXPECT_EQ(with(R"(,"updatedAt":"x","startedAt":1700000000000)").updatedAt, std::nullopt);
  EXPECT_EQ(with(R"(,"name":"n","nameSource":"derived")").name, std::nullopt);
  EXPECT_EQ(with(R"(,"name":"")").name, std::nullopt);
  EXPECT_EQ(with(R"(,"name":"n")").name, "n");
  EXPECT_EQ(with(R"(,"kind":"background")").interactive, false);
  EXPECT_EQ(with("").interactive, std::nullopt);
  // An empty cwd is kept as an empty string, whereas an empty name or version counts as absent.
  EXPECT_EQ(with(R"(,"cwd":"")").cwd, "");
  EXPECT_TRUE(with(R"(,"entrypoint":"sdk-cli")").oneShot);
  EXPECT_FALSE(with(R"(,"entrypoint":"cli")").oneShot);
  EXPECT_EQ(with(R"(,"version":"")").version, std::nullopt);
}

TEST(ClaudeSessionRecord, ProcessStartAsDateOrTicks) {
  // The two spaces before the one-digit day check that runs of spaces count as one separator.
  EXPECT_EQ(TranscriptParser::processStart("Thu Jan  1 00:00:00 1970"), Date());
  EXPECT_EQ(TranscriptParser::processStart("Tue Feb 29 13:05:09 2028"),
            Date::parseIso8601("2028-02-29T13:05:09Z"));
  // One second before the epoch has to come out as -1, not be refused as negative.
  EXPECT_EQ(TranscriptParser::processStart("Wed Dec 31 23:59:59 1969"),
            Date::fromSecondsSince1970(-1));
  // 2000 is a leap year because it divides by 400; 2100 in the list below is not, so its Feb 29
  // fails.
  EXPECT_EQ(TranscriptParser::processStart("Tue Feb 29 08:00:00 2000"),
            Date::parseIso8601("2000-02-29T08:00:00Z"));
  for (std::string_view bad : {"Thu Jan 1 00:00:00", "135702", "Thu Feb 30 00:00:00 2026",
                               "Mon Feb 29 00:00:00 2100", "Thu Jan 0 00:00:00 1970",
                               "Thu Foo 1 00:00:00 1970", "Thu Jan 1 24:00:00 1970"}) {
    SCOPED_TRACE(std::string(bad));
    EXPECT_EQ(TranscriptParser::processStart(bad), std::nullopt);
  }
  auto ticks = parse(R"({"pid":7,"sessionId":"s","procStart":"135702"})");
  EXPECT_EQ(ticks->processStartTicks, 135702u);
  EXPECT_EQ(ticks->processStart, std::nullopt);
  // "procStart" is read only as a string. The same number unquoted leaves no ticks, so the
  // comparison answers nothing instead of false.
  auto number = parse(R"({"pid":7,"sessionId":"s","procStart":135702})");
  EXPECT_EQ(number->processStartTicks, std::nullopt);
  EXPECT_EQ(number->isSameProcess(135702), std::nullopt);
}

// The text is kept as it stands; an empty value and a missing key both end up unset.
TEST(ClaudeSessionRecord, PidDomain) {
  auto record = parse(
      R"({"pid":7,"sessionId":"s","pidDomain":"linux:3d1219c7c4c5404aaa1f6d2a48adfda4:pid:[4026531836]"})");
  EXPECT_EQ(record->pidDomain, "linux:3d1219c7c4c5404aaa1f6d2a48adfda4:pid:[4026531836]");
  EXPECT_EQ(parse(R"({"pid":7,"sessionId":"s","pidDomain":""})")->pidDomain, std::nullopt);
  EXPECT_EQ(parse(R"({"pid":7,"sessionId":"s"})")->pidDomain, std::nullopt);
}

TEST(ClaudeSessionRecord, SameProcessByDateWithinTwoSecondsOrTheZoneOffset) {
  const Date started = Date::fromSecondsSince1970(1797478906);
  auto utc = [](Date) -> std::int64_t { return 0; };
  auto seoul = [](Date) -> std::int64_t { return 9 * 3600; };
  ClaudeSessionRecord record;
  EXPECT_EQ(record.isSameProcess(started, utc), std::nullopt);
  record.processStart = started.adding(1.5);
  EXPECT_EQ(record.isSameProcess(started, utc), true);
  // With an offset of 0 the second comparison repeats the first, so 3 s stays outside the 2 s
  // limit both times.
  record.processStart = started.adding(3);
  EXPECT_EQ(record.isSameProcess(started, utc), false);
  // A wall-clock time of UTC+9 written as if it were UTC.
  record.processStart = started.adding(9 * 3600);
  // Taking 9 * 3600 = 32400 s off gives back the start time exactly; with the UTC zone the nine
  // hours remain and the match fails.
  EXPECT_EQ(record.isSameProcess(started, seoul), true);
  EXPECT_EQ(record.isSameProcess(started, utc), false);
}

TEST(ClaudeSessionRecord, SameProcessByTicksTellsALiveChildFromAReusedPid) {
  // The pipe keeps the child alive: it blocks in read until the parent closes the write end, so
  // its row can be looked up meanwhile.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child has to close its own copy of the write end first. While that copy is open, its read
  // would never see end of file and waitpid below would hang.
  if (child == 0) {
    ::close(ready[1]);
    char byte;
    (void)!::read(ready[0], &byte, 1);  // until the parent closes its end
    ::_exit(0);
  }
  ::close(ready[0]);
  const platform::ForeignProcesses processes;
  const auto row = processes.row(child);
  ASSERT_TRUE(row);
  const std::uint64_t ticks = row->startTicks;
  const std::string head = R"({"pid":)" + std::to_string(child) + R"(,"sessionId":"s","procStart":")";
  auto live = parse(head + std::to_string(ticks) + "\"}");
  ASSERT_TRUE(live);
  EXPECT_EQ(live->isSameProcess(ticks), true);
  // The record of an earlier process that had the same pid.
  auto earlier = parse(head + std::to_string(ticks - 1) + "\"}");
  // One tick of difference is enough to tell the processes apart; ticks have no tolerance, unlike
  // dates.
  EXPECT_EQ(earlier->isSameProcess(ticks), false);
  ::close(ready[1]);
  int status = 0;
  // An exited child keeps its pid until it is waited for, so the lookup below is only meaningful
  // after this call.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Once the process is gone there are no ticks to compare with.
  EXPECT_FALSE(processes.row(child));
}

class RecordFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep runs at the same time out of each other's folder; the
    // removal below clears what an aborted run with the same pid left behind.
    dir_ = fs::temp_directory_path() /
           ("varnel-sessions-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  void file(const std::string& name, const std::string& bytes) {
    std::ofstream(dir_ / name, std::ios::binary) << bytes;
  }
  fs::path dir_;
};

TEST_F(RecordFolderTest, ReadsOnlyJsonFiles) {
  // The higher name is written first, so the expected order cannot come from the order of
  // creation.
  file("200.json", R"({"pid":200,"sessionId":"b"})");
  file("100.json", R"({"pid":100,"sessionId":"a"})");
  // The secret key file beside a record is never read, whatever it holds.
  file("100.3f9a.key", R"({"pid":100,"sessionId":"secret"})");
  file("notes.txt", R"({"pid":300,"sessionId":"c"})");
  file("bad.json", "{");
  // A name that is nothing but ".json" still ends in ".json" and is read.
  file(".json", R"({"pid":400,"sessionId":"d"})");
  fs::create_directories(dir_ / "dir.json");
  // The filler alone is maxRecordBytes long, so the JSON around it pushes the file over the limit.
  // The record is otherwise valid, which leaves size as the only reason to drop it.
  file("big.json", R"({"pid":500,"sessionId":"e","x":")" +
                       std::string(ClaudeSessionRecords::maxRecordBytes, 'x') + "\"}");
  std::vector<std::string> sessions;
  for (const auto& record : ClaudeSessionRecords::readFolder(dir_.string())) {
    sessions.push_back(record.sessionID);
  }
  // '.' sorts before the digits, which puts "d" from ".json" ahead of "a" and "b".
  EXPECT_EQ(sessions, (std::vector<std::string>{"d", "a", "b"}));
  EXPECT_TRUE(ClaudeSessionRecords::readFolder((dir_ / "missing").string()).empty());
}

TEST(ClaudeSessionRecordCorpus, RecordsOfTheRealCliReadWithTicks) {
  int seen = 0;
  for (const auto& entry : fs::recursive_directory_iterator(corpus() / "transcripts")) {
    if (entry.path().parent_path().filename() != "sessions-live") continue;
    SCOPED_TRACE(entry.path().string());
    const auto records = ClaudeSessionRecords::readFolder(entry.path().parent_path().string());
    ASSERT_EQ(records.size(), 1u);
    const ClaudeSessionRecord& record = records.front();
    // Together with the single record demanded above, this means that the folder's entry is the
    // record file itself, named after its pid.
    EXPECT_EQ(std::to_string(record.pid) + ".json", entry.path().filename().string());
    EXPECT_FALSE(record.sessionID.empty());
    EXPECT_TRUE(record.processStartTicks);
    EXPECT_EQ(record.processStart, std::nullopt);
    EXPECT_EQ(record.interactive, true);
    EXPECT_TRUE(record.version);
    EXPECT_FALSE(record.oneShot);
    ++seen;
  }
  // Without a lower bound, a corpus with no "sessions-live" entries would pass with nothing
  // checked.
  EXPECT_GE(seen, 10) << "the recorded CLI corpus is missing its session records";
}

}  // namespace
}  // namespace varnel::core
