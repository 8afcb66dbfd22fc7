/*
 * Covers the account record's decoding rules, the file operations on a real temporary folder, the
 * rejoin rule and the sharing of one run among callers. The first and third are tables over
 * functions without state. The flight tests run coroutines on a serial executor with a manual
 * clock, and follow one order: spawn the callers, let them reach their waits, then advance the
 * time. Results are polled for, since they arrive on the executor and not on the test's thread.
 */
#include "node/kit/net/net_account.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

#include "base/async/blocking.h"
#include "base/async/serial_executor.h"
#include "base/async/sleep.h"
#include "base/async/spawn.h"
#include "base/testing/eventually.h"
#include "base/testing/temp_folder.h"

namespace varnel::kit {
namespace VARNEL_UNITY_ID {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A file that cannot be opened reads as empty text.
std::string contentOf(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(AccountRecordTest, OnlyAnAccountWithAnEMailAndANetworkOrThisPCOnlyIsRead) {
  struct Case {
    const char* text;
    std::optional<AccountRecord> record;
  };
  // In the expected records `{}` is an absent value, which is not the same as a `remote` of false.
  // Unknown members such as "other" are ignored.
  const Case cases[] = {
      {R"({"email":"kim@example.com","network":"kim-net"})", AccountRecord{"kim@example.com", "kim-net", {}}},
      {R"({"email":"kim@example.com","remote":false})", AccountRecord{"kim@example.com", {}, false}},
      {R"({"email":"kim@example.com","network":"kim-net","remote":true,"other":1})",
       AccountRecord{"kim@example.com", "kim-net", true}},
      // A network account needs its network, and a well-formed one.
      {R"({"email":"kim@example.com"})", std::nullopt},
      {R"({"email":"kim@example.com","remote":true})", std::nullopt},
      {R"({"email":"kim@example.com","network":"Kim Net"})", std::nullopt},
      {R"({"email":"kim.example.com","remote":false})", std::nullopt},
      {R"({"email":"","remote":false})", std::nullopt},
      // Members of the wrong type make no record.
      {R"({"email":"kim@example.com","remote":"false"})", std::nullopt},
      {R"({"email":"kim@example.com","network":7})", std::nullopt},
      {R"({"network":"kim-net"})", std::nullopt},
      {R"(["kim@example.com"])", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(AccountRecord::decode(c.text), c.record);
    if (c.record) {
      // Encoding and decoding again must give an equal record, so no field is lost on the way to
      // disk.
      EXPECT_EQ(AccountRecord::decode(c.record->encode()), c.record);
    }
  }
  // Pins the exact text: members in the order written, and the absent network left out instead of
  // written as null.
  EXPECT_EQ((AccountRecord{"kim@example.com", {}, false}).encode(), R"({"email":"kim@example.com","remote":false})");
}

// The files hold a refresh token: owner only, whole, and what could not be written or removed
// is said, since a sign-out that left the token on disk would otherwise report done.
TEST(AccountFilesTest, AFileIsReplacedWholeForTheOwnerAloneAndAFailureHasItsCause) {
  test_support::TempFolder folder("varnel-account");
  const fs::path file = folder.path() / "data" / "account-session.json";
  // The "data" folder does not exist yet, so this write has to create it.
  ASSERT_EQ(AccountFiles::write(file, "first"), std::nullopt);
  EXPECT_EQ(fs::status(folder.path() / "data").permissions() & (fs::perms::group_all | fs::perms::others_all),
            fs::perms::none);
  ASSERT_EQ(AccountFiles::write(file, "second"), std::nullopt);
  EXPECT_EQ(contentOf(file), "second");
  // An exact comparison: read and write for the owner and no other permission bit.
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(folder.path() / "data")) left.push_back(entry.path().filename());
  // The listing would show a temporary file left behind by either write.
  EXPECT_EQ(left, std::vector<std::string>{"account-session.json"});

  ASSERT_EQ(AccountFiles::remove(file), std::nullopt);
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(AccountFiles::remove(file), std::nullopt) << "a file already gone is removed";

  // A data folder that is a plain file: nothing can be written under it, also for root.
  const fs::path blocked = folder.path() / "blocked";
  std::ofstream(blocked) << "x";
  // value_or("") makes success and an empty cause look alike, so this demands a failure that also
  // says why.
  EXPECT_NE(AccountFiles::write(blocked / "account.json", "x").value_or(""), "");
  // A folder in the file's place cannot be removed as the file.
  fs::create_directories(folder.path() / "taken" / "account.json" / "inside");
  EXPECT_NE(AccountFiles::remove(folder.path() / "taken" / "account.json").value_or(""), "");
}

TEST(RejoinRuleTest, TheSecondLostMembershipExitStartsARejoinAtMostEvery600Seconds) {
  // Five hours in, so that subtracting 600 s still gives a time after the clock's zero.
  const base::Clock::SteadyTime now{std::chrono::hours(5)};
  // The hint stands in the middle of the line, with text before and after it, so an equality test
  // would not find it.
  const std::string lost = "varnel-net: 기기 네트워크에 붙지 못했어요: node not found";
  using Facts = RejoinRule::Facts;
  struct Case {
    const char* name;
    Facts facts;
    bool starts;
  };
  // The rows with five failed exits pass the count with ease, which leaves the error line as the
  // only ground for refusal. The last two rows lie on either side of the 600 s spacing.
  const Case cases[] = {
      {"second exit", {true, true, 2, lost, std::nullopt}, true},
      {"first exit", {true, true, 1, lost, std::nullopt}, false},
      {"third exit", {true, true, 3, lost, std::nullopt}, true},
      {"another error", {true, true, 5, "연결이 끊겼어요", std::nullopt}, false},
      {"no error line", {true, true, 5, std::nullopt, std::nullopt}, false},
      {"no account", {false, true, 2, lost, std::nullopt}, false},
      {"no sign-in", {true, false, 2, lost, std::nullopt}, false},
      {"599 s after the last", {true, true, 2, lost, now - 599s}, false},
      {"600 s after the last", {true, true, 2, lost, now - 600s}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RejoinRule::starts(c.facts, now), c.starts);
  }
}

// Twenty callers that come while one run is under way share it: one run, one result for all;
// a caller after it ends starts the next run.
TEST(SharedFlightTest, CallersDuringARunShareItsOneResult) {
  // Time moves only through advance(), so the sleeping run stays in flight for as long as the test
  // needs.
  base::ManualClock clock;
  base::SerialExecutor executor("flight", clock);
  SharedFlight<int> flight(clock);
  std::atomic<int> runs{0};
  std::mutex mutex;
  std::vector<int> results;
  auto start = [&]() -> base::Task<int> {
    // The result carries the number of its run: 10 from the first, 20 from the second.
    const int run = ++runs;
    co_await base::sleepFor(1s);
    co_return run * 10;
  };
  for (int i = 0; i < 20; ++i)
    base::spawn(executor, "caller", [&]() -> base::Task<void> {
      auto joining = flight.join(start, -1);
      const int result = co_await joining;
      // The callers write on the executor while the test's thread reads, so both take the lock.
      std::lock_guard guard(mutex);
      results.push_back(result);
    });
  // An empty job queued behind the callers: once it returns, they have reached their waits.
  // Advancing the clock earlier could come before the sleep has begun, and the run would then wait
  // for a time that is not reached.
  base::blocking(executor, [] {});
  // Asked on the executor, because a SharedFlight may be used from only one.
  EXPECT_TRUE(base::blocking(executor, [&] { return flight.inFlight(); }));
  clock.advance(1s);
  ASSERT_TRUE(test_support::eventually([&] {
    std::lock_guard guard(mutex);
    return results.size() == 20;
  }));
  // One run for twenty callers: the first called start(), and the others found its run in flight
  // and waited.
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(results, std::vector<int>(20, 10));
  EXPECT_FALSE(base::blocking(executor, [&] { return flight.inFlight(); }));

  base::spawn(executor, "later", [&]() -> base::Task<void> {
    auto joining = flight.join(start, -1);
    const int result = co_await joining;
    std::lock_guard guard(mutex);
    results.push_back(result);
  });
  base::blocking(executor, [] {});
  clock.advance(1s);
  ASSERT_TRUE(test_support::eventually([&] {
    std::lock_guard guard(mutex);
    return results.size() == 21;
  }));
  // 2 * 10: the later caller found no run in flight and started the second one, instead of being
  // given the old result.
  EXPECT_EQ(results.back(), 20);
}

// A waiter whose root is cancelled gives up with the answer for that case; the run goes on
// for the others.
TEST(SharedFlightTest, ACancelledWaiterGetsTheAbandonedAnswer) {
  base::ManualClock clock;
  base::SerialExecutor executor("flight", clock);
  SharedFlight<int> flight(clock);
  // Both start at 0, which is neither the run's result (7) nor the abandoned answer (-1), so each
  // check below waits for a real outcome.
  std::atomic<int> first{0}, second{0};
  auto start = [&]() -> base::Task<int> {
    co_await base::sleepFor(1s);
    co_return 7;
  };
  // Spawned first, so this caller owns the run and the next one only waits on it.
  base::spawn(executor, "runner", [&]() -> base::Task<void> {
    auto joining = flight.join(start, -1);
    first = co_await joining;
  });
  base::SpawnHandle waiter = base::spawn(executor, "waiter", [&]() -> base::Task<void> {
    auto joining = flight.join(start, -1);
    second = co_await joining;
  });
  base::blocking(executor, [] {});
  waiter.cancel();
  // The clock has not moved, so the run has no result yet and the cancelled wait can end only with
  // the abandoned answer.
  ASSERT_TRUE(test_support::eventually([&] { return second.load() == -1; }));
  clock.advance(1s);
  // The run still finishes with its own result after a waiter has left.
  ASSERT_TRUE(test_support::eventually([&] { return first.load() == 7; }));
}

}  // namespace VARNEL_UNITY_ID
}  // namespace varnel::kit
