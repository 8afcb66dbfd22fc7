#include "base/async/blocking.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>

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

// What a task's frame holds is let go before the caller wakes: a caller that frees what
// the task used right after the call must not race the executor ending the task. The
// frame's guard waits a little for the caller to have returned, so a frame destroyed after
// the wake-up is seen as such.
TEST(Blocking, TheTasksFrameIsGoneWhenTheCallReturns) {
  struct Shared {
    std::atomic<bool> returned{false};
    std::atomic<bool> destroyed{false};
    std::atomic<bool> destroyedAfterReturn{false};
  };
  struct Guard {
    Shared* shared;
    ~Guard() {
      const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
      while (!shared->returned.load() && std::chrono::steady_clock::now() < until)
        std::this_thread::yield();
      shared->destroyedAfterReturn = shared->returned.load();
      shared->destroyed = true;
    }
  };
  SystemClock clock;
  SerialExecutor actor("actor", clock);
  auto holds = [](std::shared_ptr<Guard> guard) -> Task<int> { co_return guard ? 1 : 0; };
  auto holdsVoid = [](std::shared_ptr<Guard> guard) -> Task<void> {
    (void)guard;
    co_return;
  };
  for (const bool isVoid : {false, true}) {
    SCOPED_TRACE(isVoid ? "Task<void>" : "Task<int>");
    Shared shared;
    if (isVoid) {
      blocking(actor, holdsVoid(std::shared_ptr<Guard>(new Guard{&shared})));
    } else {
      EXPECT_EQ(blocking(actor, holds(std::shared_ptr<Guard>(new Guard{&shared}))), 1);
    }
    shared.returned = true;
    EXPECT_TRUE(shared.destroyed.load());
    // Let a late destructor end before `shared` goes.
    while (!shared.destroyed.load()) std::this_thread::yield();
    EXPECT_FALSE(shared.destroyedAfterReturn.load());
  }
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
