#include "node/kit/screen/screen_readiness_watch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "base/async/manual_executor.h"
#include "base/testing/eventually.h"

namespace varnel::kit {
namespace VARNEL_UNITY_ID {

using State = wire::WireScreenReadiness::State;

TEST(ScreenReadinessWatch, ReadyNeedsTheHelperAndTheDisplay) {
  struct Case {
    bool helper, display;
    State state;
  } cases[] = {{true, true, State::Ready},
               {true, false, State::HelperMissing},
               {false, true, State::HelperMissing},
               {false, false, State::HelperMissing}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.helper) + std::to_string(c.display));
    const auto record = ScreenReadinessWatch::judge(c.helper, c.display);
    EXPECT_EQ(record, wire::WireScreenReadiness{.state = c.state});  // no optional field
    EXPECT_EQ(record.canServe(), c.state == State::Ready);
  }
}

class ScreenReadinessWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    watch_ = ScreenReadinessWatch::create({
        .executor = executor_,
        .pool = pool_,
        .log = {[this](platform::LogLevel, const std::string& line) { log_.push_back(line); }},
        .helperFound = [this] {
          ++checks_;
          return helper_.load();
        },
        .displayReachable = [] { return true; },
        .publish = [this] { ++publishes_; },
    });
  }
  void TearDown() override {
    watch_->stop();
    for (int i = 0; i < 20; ++i) executor_.runReady();
  }
  template <class F>
  bool until(F done) {
    return test_support::eventually([&] {
      executor_.runReady();
      return done();
    });
  }

  base::ManualClock clock_;
  base::ManualExecutor executor_{clock_};
  base::BlockingPool pool_{clock_};
  std::atomic<bool> helper_{true};
  std::atomic<int> checks_{0};
  int publishes_ = 0;
  std::vector<std::string> log_;
  std::shared_ptr<ScreenReadinessWatch> watch_;
};

TEST_F(ScreenReadinessWatchTest, ChecksAtStartThenEveryMinuteAndPublishesOnlyChanges) {
  EXPECT_FALSE(watch_->readiness());
  EXPECT_FALSE(watch_->canServe());
  watch_->start();
  // The first record is published without a log line.
  ASSERT_TRUE(until([&] { return publishes_ == 1; }));
  EXPECT_EQ(watch_->readiness(), wire::WireScreenReadiness{.state = State::Ready});
  EXPECT_TRUE(watch_->canServe());
  EXPECT_TRUE(log_.empty());

  // The same result a minute later: nothing published.
  executor_.advance(std::chrono::seconds(59));
  executor_.runReady();
  EXPECT_EQ(checks_.load(), 1);
  executor_.advance(std::chrono::seconds(1));
  ASSERT_TRUE(until([&] { return checks_.load() == 2; }));
  // The check's answer comes back from the pool and the next minute is armed (advancing
  // before that would arm it a minute after the advance).
  ASSERT_TRUE(until([&] { return executor_.timerCount() == 1; }));
  EXPECT_EQ(publishes_, 1);

  // The helper goes: one line, one publish; it comes back: the reverse.
  helper_ = false;
  executor_.advance(std::chrono::seconds(60));
  ASSERT_TRUE(until([&] { return publishes_ == 2; }));
  EXPECT_FALSE(watch_->canServe());
  EXPECT_EQ(log_, std::vector<std::string>{"원격 화면 준비 상태: ready → helperMissing"});
  helper_ = true;
  executor_.advance(std::chrono::seconds(60));
  ASSERT_TRUE(until([&] { return publishes_ == 3; }));
  EXPECT_EQ(log_.back(), "원격 화면 준비 상태: helperMissing → ready");

  // Stopped: nothing more is checked or published.
  watch_->stop();
  const int checked = checks_.load();
  executor_.advance(std::chrono::seconds(120));
  for (int i = 0; i < 20; ++i) executor_.runReady();
  EXPECT_EQ(checks_.load(), checked);
  EXPECT_EQ(publishes_, 3);
}

}  // namespace VARNEL_UNITY_ID
}  // namespace varnel::kit
