/*
 * Checks how marks gather behind one timer and what ends a pending publish: the delay, publishNow,
 * destruction or stop. A manual clock places each mark to the millisecond, and a recorder keeps
 * every record handed to the publisher.
 */
#include "node/kit/session/publish_schedule.h"

#include <gtest/gtest.h>

#include "base/async/manual_executor.h"

namespace varnel::kit {
namespace VARNEL_UNITY_ID {

using namespace std::chrono_literals;

struct Recorder : Publisher {
  // Holds copies, because publish receives a reference to a record local to publishNow.
  std::vector<PublishMarks> sent;
  void publish(const PublishMarks& marks) override { sent.push_back(marks); }
};

struct ScheduleFixture {
  base::ManualClock clock;
  base::ManualExecutor executor{clock};
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
  PublishSchedule schedule{executor};
  ScheduleFixture() { schedule.setPublisher(recorder); }
};

TEST(PublishSchedule, MarksWithinTheDelayBecomeOnePublish) {
  ScheduleFixture f;
  const auto a = base::Uuid::random(), b = base::Uuid::random();
  f.schedule.markChat(a);
  f.executor.advance(60ms);
  f.schedule.markDetails(b);
  f.schedule.markState();
  // 60 + 39 = 99 ms since the first mark, one short of the delay. Had the later marks restarted
  // the timer, the next millisecond wouldn't publish.
  f.executor.advance(39ms);
  EXPECT_TRUE(f.recorder->sent.empty()) << "the delay counts from the first mark";
  f.executor.advance(1ms);
  ASSERT_EQ(f.recorder->sent.size(), 1u);
  EXPECT_EQ(f.recorder->sent[0], (PublishMarks{.state = true, .chats = {a}, .details = {b}}));
  EXPECT_TRUE(f.schedule.pending().empty());
  // A mark after the publish starts a new delay.
  f.schedule.markSession(a);
  f.executor.advance(100ms);
  ASSERT_EQ(f.recorder->sent.size(), 2u);
  EXPECT_EQ(f.recorder->sent[1], (PublishMarks{.state = true, .chats = {a}, .details = {a}}));
}

TEST(PublishSchedule, PublishNowSendsAtOnceAndTheTimerSendsNothingMore) {
  ScheduleFixture f;
  f.schedule.markState();
  f.schedule.publishNow();
  ASSERT_EQ(f.recorder->sent.size(), 1u);
  // publishNow cancelled the timer, so passing its due time adds no second publish.
  f.executor.advance(1s);
  EXPECT_EQ(f.recorder->sent.size(), 1u);
  f.schedule.publishNow();  // nothing pending: nothing sent
  EXPECT_EQ(f.recorder->sent.size(), 1u);
}

TEST(PublishSchedule, WithoutAPublisherMarksAreDroppedAndADestroyedScheduleNeverFires) {
  base::ManualClock clock;
  base::ManualExecutor executor{clock};
  {
    PublishSchedule schedule{executor};
    schedule.markState();
    executor.advance(100ms);
    EXPECT_TRUE(schedule.pending().empty());
    // Leaves a timer pending when the schedule is destroyed. Its job holds just a weak pointer,
    // which no longer locks, so it returns without touching the dead object.
    schedule.markState();
  }
  executor.advance(1s);  // the destroyed schedule's timer is gone
  EXPECT_EQ(executor.timerCount(), 0u);
}

// A stopped node's schedule holds no timer: a pending one would keep the actor waiting on the
// clock after the stop.
TEST(PublishSchedule, AStoppedScheduleDropsWhatIsPendingAndSetsNoTimer) {
  ScheduleFixture f;
  f.schedule.markState();
  ASSERT_EQ(f.executor.timerCount(), 1u);
  f.schedule.stop();
  EXPECT_EQ(f.executor.timerCount(), 0u);
  // Makes three marks, and each one finds the schedule stopped and empties the record instead of
  // setting a timer.
  f.schedule.markSession(base::Uuid::random());
  EXPECT_EQ(f.executor.timerCount(), 0u);
  EXPECT_TRUE(f.schedule.pending().empty());
  f.executor.advance(1s);
  EXPECT_TRUE(f.recorder->sent.empty());
}

}  // namespace
}  // namespace varnel::kit
