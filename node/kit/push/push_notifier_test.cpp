/*
 * Runs the queue on a manual clock, so debounces and hours of pause pass without real waiting.
 * Tests feed events through take(), move time with `executor.advance`, and then compare `posted`
 * and `lines` with what should have gone out and been logged. The last two tests check the log
 * label and the mapping from service answers to outcomes without the fixture.
 */
#include "node/kit/push/push_notifier.h"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "base/async/manual_executor.h"
#include "base/async/sleep.h"
#include "node/kit/push/push_body.h"

namespace varnel::kit {
namespace VARNEL_UNITY_ID {

using namespace std::chrono_literals;
using Kind = wire::WireNotice::Kind;
using Outcome = PushNotifier::Outcome;

const base::Uuid kNode = base::Uuid::parse("00000000-0000-4000-8000-0000000000AA").value();
// The first eight characters matter: the expected log lines name sessions by them.
const base::Uuid kOne = base::Uuid::parse("1F0E22A7-0000-4000-8000-000000000001").value();
const base::Uuid kTwo = base::Uuid::parse("2B000000-0000-4000-8000-000000000002").value();

// Title and folder are fixed marker texts, so NoLineCarriesATitleOrFolder can search the log for
// them.
PushEvent event(const base::Uuid& session, Kind kind, std::int64_t sequence) {
  return PushEvent{.node = kNode,
                   .kind = kind,
                   .session = session,
                   .title = "secret title",
                   .folder = "private-folder",
                   .pc = "PC",
                   .sequence = sequence};
}

// The queue on a manual executor; `post` records each push and answers from a script (Sent
// when the script is empty). A send may be held until the test lets it go.
class PushNotifierTest : public ::testing::Test {
 protected:
  void SetUp() override {
    queue = PushNotifier::create(PushNotifier::Services{
        .executor = executor,
        .log = platform::LogLines{[this](platform::LogLevel, const std::string& line) { lines.push_back(line); }},
        .post = [this](PushEvent e) -> base::Task<Outcome> {
          // Recorded before the hold, so `posted` counts sends that have started, not sends that
          // have ended.
          posted.push_back(e);
          while (holdSends && !released) co_await base::sleepFor(10ms);
          if (outcomes.empty()) co_return Outcome::Sent;
          const Outcome outcome = outcomes.front();
          outcomes.pop_front();
          co_return outcome;
        },
        .timing = {}});
  }
  void take(std::vector<PushEvent> events) {
    // runReady() lets the spawned flush reach its sleep, so the debounce counts from this moment
    // and not from the next advance().
    queue->take(std::move(events));
    executor.runReady();
  }
  // Matches the start of a line only, so a shortened text counts the lines for every label.
  int countLines(const std::string& start) const {
    int n = 0;
    for (const auto& line : lines) n += line.starts_with(start) ? 1 : 0;
    return n;
  }

  // Declared before the executor, which is built from it and must be destroyed first.
  base::ManualClock clock;
  base::ManualExecutor executor{clock};
  std::shared_ptr<PushNotifier> queue;
  std::vector<std::string> lines;
  std::vector<PushEvent> posted;
  std::deque<Outcome> outcomes;
  bool holdSends = false;
  bool released = false;
};

TEST_F(PushNotifierTest, RepeatsWithinTheDebounceMergeIntoTheNewest) {
  take({event(kOne, Kind::Finished, 1)});
  executor.advance(500ms);
  take({event(kOne, Kind::Finished, 3)});
  executor.advance(500ms);
  take({event(kOne, Kind::Finished, 2)});  // older than the one waiting: dropped silently
  take({event(kOne, Kind::Finished, 4)});
  // 500 + 500 + 999 ms make 1999 ms since event 1, one short of the debounce. Merging does not
  // restart the wait.
  executor.advance(999ms);
  EXPECT_TRUE(posted.empty()) << "the first event waits the whole debounce";
  executor.advance(1ms);
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].sequence, 4);
  // Events 3 and 4 each replaced a waiting one, which gives two lines; event 2 gave none.
  EXPECT_EQ(countLines("푸시를 모아 하나로 보내요: 같은 일이 잇따라 왔어요 (finished, 1F0E22A7)"), 2);
  EXPECT_EQ(countLines("푸시 결과 sent (finished, 1F0E22A7)"), 1);
}

TEST_F(PushNotifierTest, DifferentKindsAndSessionsGoOutInSequenceOrder) {
  // Three different keys, so nothing merges. They arrive as 7, 5, 6 and must leave as 5, 6, 7.
  take({event(kTwo, Kind::Permission, 7), event(kOne, Kind::Finished, 5)});
  take({event(kOne, Kind::Permission, 6)});
  executor.advance(2s);
  ASSERT_EQ(posted.size(), 3u);
  EXPECT_EQ(posted[0].sequence, 5);
  EXPECT_EQ(posted[1].sequence, 6);
  EXPECT_EQ(posted[2].sequence, 7);
}

TEST_F(PushNotifierTest, PausesWhenTheServiceCannotDeliver) {
  struct Case {
    Outcome outcome;
    double pause;
    std::string line;
  };
  const Case cases[] = {
      {Outcome::NotConfigured, 1800,
       "서비스가 아직 iPhone 알림을 준비하지 않았어요. 30분 동안 iPhone 알림을 보내지 않아요"},
      {Outcome::Unsupported, 21600, "서비스가 아직 iPhone 알림을 받지 않아요. 360분 동안 iPhone 알림을 보내지 않아요"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(PushNotifier::logName(c.outcome)));
    // Builds a fresh queue, so the pause of the previous case is gone. The recorded lines and
    // pushes belong to the fixture and have to be cleared by hand.
    SetUp();
    lines.clear();
    posted.clear();
    outcomes = {c.outcome};
    take({event(kOne, Kind::Finished, 1), event(kTwo, Kind::Finished, 2)});
    executor.advance(2s);
    // Event 1 gets the scripted outcome and starts the pause; event 2 never reaches `post`.
    ASSERT_EQ(posted.size(), 1u) << "the rest of the batch is dropped";
    EXPECT_EQ(countLines(c.line), 1);
    EXPECT_TRUE(queue->paused());
    // Everything within the pause is dropped, one line per event.
    executor.advance(std::chrono::duration_cast<base::Clock::Duration>(std::chrono::duration<double>(c.pause - 10)));
    // Ten seconds of the pause are left here, and five after the next advance. The later 10 s step
    // ends five seconds past the pause.
    take({event(kOne, Kind::Exited, 3), event(kTwo, Kind::Exited, 4)});
    executor.advance(5s);
    EXPECT_EQ(posted.size(), 1u);
    EXPECT_EQ(countLines("푸시를 걸러요: 서비스가 쉬라고 해서 쉬는 중 ("), 2);
    EXPECT_EQ(countLines("푸시를 걸러요: 서비스가 쉬라고 해서 쉬는 중 (exited, 1F0E22A7)"), 1);
    // After it, pushes go out again, and the pause is not announced twice.
    executor.advance(10s);
    // The script is empty by now, so this send gets Sent and starts no new pause.
    take({event(kOne, Kind::Finished, 5)});
    executor.advance(2s);
    ASSERT_EQ(posted.size(), 2u);
    EXPECT_EQ(posted[1].sequence, 5);
    EXPECT_EQ(countLines(c.line), 1);
  }
}

TEST_F(PushNotifierTest, AFailedOrSignedOutPushIsDroppedAndNeverRetried) {
  for (const Outcome outcome : {Outcome::Failed, Outcome::SignedOut}) {
    SCOPED_TRACE(std::string(PushNotifier::logName(outcome)));
    SetUp();
    posted.clear();
    lines.clear();
    // Only event 1 gets this outcome. Event 2 finds the script empty and is answered Sent, so two
    // posts prove that the batch went on.
    outcomes = {outcome};
    take({event(kOne, Kind::Finished, 1), event(kTwo, Kind::Finished, 2)});
    executor.advance(2s);
    EXPECT_EQ(posted.size(), 2u) << "the batch goes on: no pause";
    // Nothing is sent again however long the queue runs.
    executor.advance(1h);
    EXPECT_EQ(posted.size(), 2u);
    EXPECT_FALSE(queue->paused());
    EXPECT_EQ(countLines("푸시 결과 " + std::string(PushNotifier::logName(outcome)) + " (finished, 1F0E22A7)"), 1);
    // A new event for the same session and kind still goes out: the failure leaves no mark on the
    // key.
    take({event(kOne, Kind::Finished, 3)});
    executor.advance(2s);
    EXPECT_EQ(posted.size(), 3u);
  }
}

TEST_F(PushNotifierTest, EventsDuringASendGoInASecondFlushADebounceLater) {
  holdSends = true;
  take({event(kOne, Kind::Finished, 1)});
  // The send starts at 2 s and is held by a loop that looks at `released` every 10 ms.
  executor.advance(2s);
  ASSERT_EQ(posted.size(), 1u);
  take({event(kTwo, Kind::Finished, 2)});
  executor.advance(3s);
  EXPECT_EQ(posted.size(), 1u) << "one send at a time";
  released = true;
  // The hold ends at 5.01 s, so the second flush is due at 7.01 s. The next step stops at 7.00 s,
  // still too early.
  executor.advance(10ms);  // the first send ends; the second flush is scheduled now
  executor.advance(1990ms);
  EXPECT_EQ(posted.size(), 1u);
  executor.advance(10ms);
  ASSERT_EQ(posted.size(), 2u);
  EXPECT_EQ(posted[1].sequence, 2);
}

TEST_F(PushNotifierTest, NoLineCarriesATitleOrFolder) {
  // Together these steps reach each kind of line the queue writes: the merge of 1 and 2, two
  // results, the pause, and the drop of event 4 during it.
  outcomes = {Outcome::Failed, Outcome::NotConfigured};
  take({event(kOne, Kind::Finished, 1), event(kOne, Kind::Finished, 2), event(kTwo, Kind::Permission, 3)});
  executor.advance(2s);
  take({event(kOne, Kind::Exited, 4)});
  // Without this, an empty log would pass the loop below unnoticed.
  ASSERT_FALSE(lines.empty());
  for (const std::string& line : lines) {
    EXPECT_EQ(line.find("secret title"), std::string::npos) << line;
    EXPECT_EQ(line.find("private-folder"), std::string::npos) << line;
  }
}

TEST_F(PushNotifierTest, StopDropsWhatWaits) {
  take({event(kOne, Kind::Finished, 1)});
  queue->stop();
  // stop() only spawns its work; this runs it before the debounce can end.
  executor.runReady();
  executor.advance(5s);
  EXPECT_TRUE(posted.empty());
}

TEST(PushLogLabel, NamesKindPlaceAndIdStart) {
  PushEvent hosted = event(kOne, Kind::Finished, 1);
  EXPECT_EQ(pushLogLabel(hosted), "finished, 1F0E22A7");
  PushEvent outside = event(kTwo, Kind::Permission, 1);
  // An external session gets extra words before its id in the label.
  outside.external = true;
  EXPECT_EQ(pushLogLabel(outside), "permission, 다른 곳 세션 2B000000");
}

TEST(PushOutcome, FromTheServiceAnswer) {
  using Reply = AccountService::PushReply;
  using F = AccountFailure::Kind;
  struct Case {
    AccountService::Outcome<Reply> result;
    Outcome outcome;
  };
  // A reply of kind Sent counts as Sent even when it reached no phones. SignIn and Suspended both
  // become SignedOut, which does not pause the queue; only the NotConfigured and Unsupported rows
  // lead to a pause there.
  const Case cases[] = {
      {Reply{.kind = Reply::Kind::Sent, .phones = 2}, Outcome::Sent},
      {Reply{.kind = Reply::Kind::Sent, .phones = 0}, Outcome::Sent},
      {Reply{.kind = Reply::Kind::NotConfigured}, Outcome::NotConfigured},
      {AccountFailure{F::SignIn}, Outcome::SignedOut},
      {AccountFailure{F::Suspended}, Outcome::SignedOut},
      {AccountFailure{F::Unsupported}, Outcome::Unsupported},
      {AccountFailure{F::Pending}, Outcome::Failed},
      {AccountFailure{F::BadRequest}, Outcome::Failed},
      {AccountFailure{F::Unavailable}, Outcome::Failed},
      {AccountFailure{F::Network}, Outcome::Failed},
      {AccountFailure{F::Unexpected}, Outcome::Failed},
  };
  for (const Case& c : cases) EXPECT_EQ(pushOutcome(c.result), c.outcome);
}

}  // namespace VARNEL_UNITY_ID
}  // namespace varnel::kit
