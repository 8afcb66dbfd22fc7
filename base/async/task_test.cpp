#include "base/async/task.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "base/async/blocking.h"
#include "base/async/manual_executor.h"
#include "base/async/serial_executor.h"
#include "base/async/spawn.h"

namespace varnel::base {
namespace VARNEL_UNITY_ID {

Task<int> answer() { co_return 42; }

Task<std::string> twice(std::string text) {
  // Two nested awaits: values come back through each level.
  int a = co_await answer();
  co_return text + text + std::to_string(a);
}

Task<int> fails() {
  throw std::runtime_error("broken");
  co_return 0;
}

TEST(Task, IsLazyUntilAwaitedOrSpawned) {
  bool ran = false;
  auto body = [&]() -> Task<void> {
    ran = true;
    co_return;
  };
  {
    Task<void> unstarted = body();
    EXPECT_FALSE(ran);
  }  // dropping an unstarted task frees its frame without running it
  EXPECT_FALSE(ran);

  ManualClock clock;
  ManualExecutor executor(clock);
  SpawnHandle handle = spawn(executor, "body", body);
  EXPECT_FALSE(ran);  // spawn only posts
  executor.runReady();
  EXPECT_TRUE(ran);
  EXPECT_TRUE(handle.isFinished());
}

TEST(Task, ValuesAndExceptionsReachTheAwaiter) {
  ManualClock clock;
  ManualExecutor executor(clock);
  std::string value;
  std::string error;
  auto body = [&]() -> Task<void> {
    value = co_await twice("ab");
    try {
      co_await fails();
    } catch (const std::runtime_error& e) {
      error = e.what();
    }
  };
  spawn(executor, "body", body);
  executor.runReady();
  EXPECT_EQ(value, "abab42");
  EXPECT_EQ(error, "broken");
}

TEST(Task, DeepChainsOfAwaitsDoNotGrowTheStack) {
  // Symmetric transfer: a long chain of synchronous completions must not recurse. Only an
  // optimised build turns the transfer into a tail call; the sanitizer builds (-O0) get a
  // chain short enough for their deeper frames.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__) || !defined(NDEBUG)
  constexpr int kDepth = 2000;
#else
  constexpr int kDepth = 100000;
#endif
  struct Chain {
    static Task<int> down(int n) {
      if (n == 0) co_return 0;
      int below = co_await down(n - 1);
      co_return below + 1;
    }
  };
  ManualClock clock;
  ManualExecutor executor(clock);
  int depth = -1;
  auto body = [&]() -> Task<void> { depth = co_await Chain::down(kDepth); };
  spawn(executor, "body", body);
  executor.runReady();
  EXPECT_EQ(depth, kDepth);
}

TEST(Task, HopsBetweenActorsAndTheAwaiterResumesAtHome) {
  SystemClock clock;
  SerialExecutor home("home", clock);
  SerialExecutor other("other", clock);
  struct Seen {
    bool startedHome = false, hoppedOther = false, backHome = false, childEndedOther = false;
  };
  auto visit = [](SerialExecutor& there, Seen& seen) -> Task<void> {
    co_await there;
    seen.hoppedOther = there.isCurrent();
    seen.childEndedOther = there.isCurrent();
  };
  Seen seen = blocking(home, [&]() -> Task<Seen> {
    Seen s;
    s.startedHome = home.isCurrent();
    co_await visit(other, s);  // the child ends on `other`...
    s.backHome = home.isCurrent();  // ...but its awaiter resumes on `home`
    co_return s;
  }());
  EXPECT_TRUE(seen.startedHome);
  EXPECT_TRUE(seen.hoppedOther);
  EXPECT_TRUE(seen.childEndedOther);
  EXPECT_TRUE(seen.backHome);
}

TEST(Task, CurrentExecutorAndCancelledQueries) {
  ManualClock clock;
  ManualExecutor executor(clock);
  Executor* seen = nullptr;
  bool cancelledBefore = true, cancelledAfter = false;
  // A capturing coroutine lambda must outlive its coroutine: keep it named.
  auto body = [&]() -> Task<void> {
    seen = &(co_await currentExecutor());
    cancelledBefore = co_await isCancelled();
    co_await executor;  // a suspension point: the test cancels meanwhile
    cancelledAfter = co_await isCancelled();
  };
  SpawnHandle handle = spawn(executor, "body", body);
  ASSERT_TRUE(executor.runOne());  // runs to the hop
  handle.cancel();
  executor.runReady();
  EXPECT_EQ(seen, &executor);
  EXPECT_FALSE(cancelledBefore);
  EXPECT_TRUE(cancelledAfter);
  EXPECT_TRUE(handle.isFinished());
}

}  // namespace
}  // namespace varnel::base
