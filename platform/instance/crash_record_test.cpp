/*
 * Checks the name, log text and pruning rules directly, but crashes a separate probe program to
 * test the signal handling, so the test runner itself survives. The probe gets a command and a
 * fresh data folder. Its end is then judged by the signal it died of, the record it left and the
 * text it printed.
 */
#include "platform/instance/crash_record.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>

#include "base/files/atomic_file.h"
#include "platform/instance/node_files_test_support.h"
#include "platform/process/child_launch.h"
#include "platform/process/process_spawner.h"

namespace varnel::platform {
namespace VARNEL_UNITY_ID {

namespace fs = std::filesystem;
using testing::TempFolder;

// Directory iteration has no defined order, so the names are sorted to let tests compare whole
// lists. A missing folder throws, which fails the calling test.
std::vector<std::string> namesIn(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(CrashRecord, FileNameAndLogLine) {
  base::ManualClock clock;  // 2026-01-01T00:00:00Z
  // 13 hours and 5 seconds after midnight must print as 130005, which shows that empty minutes and
  // one-digit seconds are padded with zeros.
  clock.advance(std::chrono::hours(13) + std::chrono::seconds(5));
  EXPECT_EQ(CrashRecord::fileName(clock.wallNow(), 4242), "varnel-node-20260101-130005Z-4242.crash");
  EXPECT_EQ(CrashRecord::logLine(SIGSEGV, "/d/crash/x.crash", true),
            "ERROR 노드가 처리되지 않은 예외 0x0000000B로 끝나요. 덤프: /d/crash/x.crash");
  EXPECT_EQ(CrashRecord::logLine(SIGABRT, "/p", false),
            "ERROR 노드가 처리되지 않은 예외 0x00000006로 끝나요. 덤프를 쓰지 못했어요: /p");
}

TEST(CrashRecord, PruneKeepsTheTwoNewestAndTouchesNothingElse) {
  TempFolder dir;
  for (const char* name : {"varnel-node-20260101-000000Z-1.crash", "varnel-node-20260102-000000Z-1.crash",
                           "varnel-node-20260103-000000Z-1.crash", "varnel-node-20260104-000000Z-1.crash",
                           "notes.txt", "varnel-node-old.dmp"})
    MUST(base::replaceFile(dir.path() / name, "x"));
  // Keeping 3 leaves 3 - 1 = 2 of the four records. The stamp runs from year to second, so sorting
  // by name is sorting by time and the 3rd and 4th of January stay. The .dmp file shares the
  // prefix but not the ending, so it is not counted.
  CrashRecord::prune(dir.path(), 3);
  EXPECT_EQ(namesIn(dir.path()),
            (std::vector<std::string>{"notes.txt", "varnel-node-20260103-000000Z-1.crash",
                                      "varnel-node-20260104-000000Z-1.crash", "varnel-node-old.dmp"}));
}

TEST(CrashRecord, ACrashLeavesARecordAndTheProcessDiesByItsSignal) {
  struct Case {
    std::string command;
    std::string what;
  };
  const std::vector<Case> cases = {{"crash", "a write to a forbidden page"},
                                   {"overflow", "a stack overflow (handled on the alternate stack)"}};
  auto spawner = MUST(ProcessSpawner::create());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempFolder dir;
    auto child = MUST(spawner->launch({.program = VARNEL_PLATFORM_PROBE,
                                       .arguments = {c.command, dir.path().string()},
                                       // Under the sanitizers their own fault handlers would
                                       // end the probe with an exit code instead.
                                       .environment = std::vector<std::string>{
                                           "ASAN_OPTIONS=handle_segv=0:handle_abort=0:detect_leaks=0",
                                           "TSAN_OPTIONS=handle_segv=0:handle_abort=0"},
                                       .output = StreamMode::Pipe,
                                       .errorToOutput = true}));
    auto done = MUST(ChildLaunch::finish(child, {.reading = child.takeOutput()}));
    // Tells death by the signal from an ordinary exit with a code, which a handler that swallowed
    // the signal would produce.
    EXPECT_EQ(done.exit.signal, SIGSEGV) << done.output;
    const auto records = namesIn(dir.path() / "crash");
    // Must stop the test on failure, because records[0] is read next.
    ASSERT_EQ(records.size(), 1u);
    const fs::path record = dir.path() / "crash" / records[0];
    const std::string text = MUST(base::readWholeFile(record));
    EXPECT_NE(text.find("signal: 11 (SIGSEGV)"), std::string::npos) << text.substr(0, 300);
    EXPECT_NE(text.find("backtrace:\n"), std::string::npos);
    EXPECT_NE(text.find("memory map:\n"), std::string::npos);
    // Standard error is merged into the pipe, so comparing the whole output also proves that the
    // line appears once and that nothing else was printed.
    EXPECT_EQ(done.output, CrashRecord::logLine(SIGSEGV, record.string(), true) + "\n");
  }
}

}  // namespace
}  // namespace varnel::platform
