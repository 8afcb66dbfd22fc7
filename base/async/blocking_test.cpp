#include "base/async/blocking.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "base/async/detached_thread.h"
#include "base/async/serial_executor.h"

namespace varnel::base {
namespace VARNEL_UNITY_ID {

TEST(Blocking, ReturnsTheResultOfATaskOrAClosureRunOnTheActor) {
  SystemClock clock;
  SerialExecutor actor("actor", clock);
  EXPECT_EQ(blocking(actor, [&] { return actor.isCurrent() ? 1 : 0; }), 1);
  auto task = [](SerialExecutor& a) -> Task<bool> { co_return a.isCurrent(); };
  EXPECT_TRUE(blocking(actor, task(actor)));
  auto throws = []() -> Task<void> {
    throw std::runtime_error("inside");
    co_return;
  };
  EXPECT_THROW(blocking(actor, throws()), std::runtime_error);
}

TEST(BlockingDeathTest, AbortsWhenCalledOnAnExecutorThread) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        SystemClock clock;
        SerialExecutor actor("actor", clock);
        SerialExecutor other("other", clock);
        blocking(actor, [&] { blocking(other, [] {}); });
      },
      "blocking\\(\\) called on an executor thread");
}

TEST(DetachedThread, RunsTheClosureOnANewThread) {
  std::mutex mutex;
  std::condition_variable done;
  std::optional<std::thread::id> ranOn;
  MUST(DetachedThread::start("probe", [&] {
    std::lock_guard guard(mutex);
    ranOn = std::this_thread::get_id();
    done.notify_all();
  }));
  std::unique_lock lock(mutex);
  done.wait(lock, [&] { return ranOn.has_value(); });
  EXPECT_NE(*ranOn, std::this_thread::get_id());
}

}  // namespace
}  // namespace varnel::base
