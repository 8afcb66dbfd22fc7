/*
 * Drives the check with a shell script in place of the real helper and compares the states the
 * owners hear. make() writes the script and builds the check, ask() calls it on the executor, and
 * tell collects each state in told under a mutex. The test thread waits with heard() and then
 * reads copies through states(). The check is touched on the executor while it works, so ask() and
 * the teardown go through base::blocking.
 */
#include "node/kit/net/control_check.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <mutex>

#include "base/async/blocking.h"
#include "base/testing/eventually.h"
#include "base/testing/temp_folder.h"

namespace varnel::kit {
namespace VARNEL_UNITY_ID {

constexpr const char* kReport =
    R"({"verdict":"VERDICT","reasons":["r"],"mappingVariesByDestination":false,)"
    R"("tcp":{"ok":false},"udp":{"ok":false},"selfConnect":{"tried":false,"ok":false}})";

std::string report(const std::string& verdict) {
  std::string text = kReport;
  // 7 is the length of the placeholder. The search is case-sensitive, so it passes over the
  // lower-case "verdict" key and lands on the value.
  text.replace(text.find("VERDICT"), 7, verdict);
  return text;
}

// The check over a scripted helper: it records its arguments, then runs the case's body.
class ControlCheckTest : public ::testing::Test {
 protected:
  void SetUp() override { executor.useBlockingPool(pool); }
  void TearDown() override {
    base::blocking(executor, [this] {
      if (check) check->stop();
    });
    // The last told state must be neither running nor kept open before the check goes; a check
    // destroyed earlier would never tell its end.
    ASSERT_TRUE(test_support::eventually([&] { return base::blocking(executor, [this] { return !running(); }); }));
    base::blocking(executor, [this] { check.reset(); });
    // The stop's root holds the helper's child, whose end posts to the reactor: it ends, and
    // its frame goes on the executor, before the fixture's reactor is destroyed.
    ASSERT_TRUE(test_support::eventually([&] { return executor.spawnedCount() == 0; }));
    base::blocking(executor, [] {});
  }
  // Reads told without the mutex: TearDown calls it on the executor, the same place where tell
  // appends. False when nothing was told, as in a test that never asked.
  bool running() const { return !told.empty() && (told.back().running || told.back().keeping); }
  void make(const std::string& body, bool controlRunning = false, bool found = true) {
    const std::string helper = (folder.path() / "varnel-net").string();
    // The script prints each argument on its own line into "args" before the body runs, so the
    // file is complete once the body's output is heard. The stream is a temporary, closed at the
    // end of this statement; a file still open for writing could not be executed.
    std::ofstream(helper) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << (folder.path() / "args").string()
                          << "'\n" << body << "\n";
    ::chmod(helper.c_str(), 0755);
    check = ControlCheck::create(ControlCheck::Services{
        .executor = executor,
        .pool = pool,
        .children = {.spawner = *spawner, .reactor = *reactor, .log = {}},
        .locateHelper = [helper, found]() -> std::optional<std::string> {
          if (!found) return std::nullopt;
          return helper;
        },
        .environment = {"PATH=/usr/bin:/bin"},
        .controlRunning = [controlRunning] { return controlRunning; },
        .tell = [this](const wire::WireControlCheck& state) {
          // The executor appends while the test thread reads, so both sides take the lock.
          std::lock_guard guard(mutex);
          told.push_back(state);
        }});
  }
  void ask(bool keep) {
    base::blocking(executor, [&] { check->check(keep); });
  }
  // Returns a copy, so a test can index it while further states arrive.
  std::vector<wire::WireControlCheck> states() {
    std::lock_guard guard(mutex);
    return told;
  }
  std::vector<std::string> arguments() {
    std::ifstream in(folder.path() / "args");
    std::vector<std::string> all;
    for (std::string line; std::getline(in, line);) all.push_back(line);
    return all;
  }
  // Waits until the owners heard `n` states.
  bool heard(std::size_t n) {
    return test_support::eventually([&] { return states().size() >= n; });
  }

  // Members are destroyed from last to first: the check goes before the reactor and spawner its
  // child uses, and the executor before its pool and clock.
  test_support::TempFolder folder;
  base::SystemClock clock;
  base::BlockingPool pool{clock};
  base::SerialExecutor executor{"check-test", clock};
  std::unique_ptr<platform::ProcessSpawner> spawner = platform::ProcessSpawner::create().releaseValue();
  std::unique_ptr<http::IoReactor> reactor = http::IoReactor::create(&clock).releaseValue();
  std::mutex mutex;
  std::vector<wire::WireControlCheck> told;
  std::shared_ptr<ControlCheck> check;
};

TEST_F(ControlCheckTest, AReportOnlyTheFirstLineCounts) {
  make("echo '" + report("available") + "'; echo '" + report("unavailable") + "'");
  ask(false);
  // Two states are expected: running, then the report. The exit adds none, because nothing is kept
  // open.
  ASSERT_TRUE(heard(2));
  EXPECT_EQ(arguments(), (std::vector<std::string>{"check-control", "--json"}));
  const auto all = states();
  EXPECT_TRUE(all[0].running);
  EXPECT_FALSE(all[1].running);
  ASSERT_TRUE(all[1].report);
  EXPECT_EQ(all[1].report->verdict, "available");
  EXPECT_FALSE(all[1].error);
}

TEST_F(ControlCheckTest, AKeptCheckThatNeedsConfirmationStaysOpenUntilTheHelperEnds) {
  const std::string go = (folder.path() / "go").string();
  // The script reports and then polls for the "go" file, so the test decides when the helper ends.
  make("echo '" + report("needsConfirmation") + "'; while [ ! -f '" + go + "' ]; do sleep 0.01; done");
  ask(true);
  ASSERT_TRUE(heard(2));
  EXPECT_EQ(arguments(), (std::vector<std::string>{"check-control", "--json", "--keep", "2m"}));
  EXPECT_TRUE(states()[1].keeping);
  // Asking again while it runs repeats the state and starts nothing.
  ask(true);
  // The states are now running, kept open and the repeat; a second launch would have told running
  // instead of an equal state.
  ASSERT_TRUE(heard(3));
  EXPECT_EQ(states()[2], states()[1]);
  // Creating the file lets the script leave its loop, and the exit then tells the fourth state,
  // which keeps the report.
  std::ofstream(go) << "";
  ASSERT_TRUE(heard(4));
  const auto ended = states()[3];
  EXPECT_FALSE(ended.keeping);
  EXPECT_FALSE(ended.running);
  ASSERT_TRUE(ended.report);
  EXPECT_EQ(ended.report->verdict, "needsConfirmation");
}

TEST_F(ControlCheckTest, RefusalsAndEndsWithoutAReport) {
  struct Case {
    const char* name;
    const char* body;
    bool controlRunning;
    bool found;
    std::string error;
  };
  // The first two cases launch the script and fail on its output; the last two are refused before
  // a launch, so they tell one state and no running.
  const std::vector<Case> cases = {
      {"no report", "exit 1", false, true, "varnel-net이 결과 없이 끝났어요 (코드 1)"},
      {"not a report", "echo nonsense", false, true, "조사 결과를 읽지 못했어요"},
      {"control server here", "exit 0", true, true, std::string(ControlCheck::kControlRunning)},
      {"no helper", "exit 0", false, false, std::string(ControlCheck::kHelperMissing)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // Emptied first, or the wait below could be met by the error of the case before.
      std::lock_guard guard(mutex);
      told.clear();
    }
    // Each case gets a new check with no earlier report, which is why the report must be absent at
    // the end.
    make(c.body, c.controlRunning, c.found);
    ask(false);
    ASSERT_TRUE(test_support::eventually([&] {
      auto all = states();
      // The launched cases pass through a running state without an error, so the wait asks for
      // both a stopped state and an error.
      return !all.empty() && !all.back().running && all.back().error;
    }));
    EXPECT_EQ(states().back().error, c.error);
    EXPECT_FALSE(states().back().report);
  }
}

}  // namespace VARNEL_UNITY_ID
}  // namespace varnel::kit
