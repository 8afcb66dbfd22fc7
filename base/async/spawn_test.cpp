#include "base/async/spawn.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/async/manual_executor.h"
#include "base/async/serial_executor.h"
#include "base/async/sleep.h"

namespace varnel::base {
namespace VARNEL_UNITY_ID {

using namespace std::chrono_literals;

// The lambda's captures are read after the root has been suspended: they must still be
// alive (ASan reports the dangling closure of `spawn(e, [..]() -> Task<void> {..}())`).
TEST(Spawn, KeepsACapturingLambdaAliveForTheWholeRoot) {
  ManualClock clock;
  ManualExecutor executor(clock);
  std::string seen;
  auto owned = std::make_unique<std::string>(1000, 'x');
  SpawnHandle handle =
      spawn(executor, "capture", [text = std::string(200, 'y'), owned = std::move(owned),
                                  &seen]() -> Task<void> {
        co_await sleepFor(1s);
        seen = text + *owned;
      });
  executor.runReady();
  EXPECT_FALSE(handle.isFinished());
  executor.advance(1s);
  EXPECT_TRUE(handle.isFinished());
  EXPECT_EQ(seen, std::string(200, 'y') + std::string(1000, 'x'));
}

Task<void> readLater(const std::string& text, std::unique_ptr<std::string> owned, std::string& seen) {
  co_await sleepFor(1s);
  seen = text + *owned;
}

// A function's arguments are kept in the root's frame: a reference parameter given a
// temporary reads it after the root was suspended (ASan reports it otherwise); a reference
// the caller means to share is given std::ref.
TEST(Spawn, KeepsAFunctionsArgumentsAliveForTheWholeRoot) {
  ManualClock clock;
  ManualExecutor executor(clock);
  std::string seen;
  SpawnHandle named = spawn(executor, readLater, std::string(200, 'y'),
                            std::make_unique<std::string>(1000, 'x'), std::ref(seen));
  std::string fromLambda;
  SpawnHandle lambda = spawn(
      executor,
      [](const std::string& text, std::string& out) -> Task<void> {
        co_await sleepFor(1s);
        out = text;
      },
      std::string(300, 'z'), std::ref(fromLambda));
  executor.runReady();
  EXPECT_FALSE(named.isFinished());
  executor.advance(1s);
  EXPECT_TRUE(named.isFinished());
  EXPECT_TRUE(lambda.isFinished());
  EXPECT_EQ(seen, std::string(200, 'y') + std::string(1000, 'x'));
  EXPECT_EQ(fromLambda, std::string(300, 'z'));
}

// Whether `spawn(executor, make())` compiles: the shape of a task made before the call.
template <class Make>
concept SpawnsAMadeTask = requires(Executor& executor, Make make) { spawn(executor, make()); };

template <class Task>
concept SpawnsATaskArgument = requires(Executor& executor, Task task) {
  spawn(executor, +[](Task inner) -> base::Task<void> { co_await std::move(inner); }, std::move(task));
};

template <class Callable>
concept SpawnsACallable = requires(Executor& executor, Callable callable) {
  spawn(executor, "callable", std::move(callable));
};

Task<void> plainFunction(int) { co_return; }

struct OwnerOfItsRoots {
  static constexpr bool kHeldWeaklyByRoots = true;
};
struct PlainOwner {};

template <class Argument>
concept SpawnsWith = requires(Executor& executor, Argument argument) {
  spawn(executor, +[](Argument) -> Task<void> { co_return; }, std::move(argument));
};

// A capturing lambda called in place would leave its task reading a dead closure: no form of
// spawn takes the task it made, directly or as an argument; the callable form takes the lambda.
TEST(Spawn, RefusesATaskMadeBeforeTheCall) {
  auto capturing = [text = std::string(200, 'y')]() -> Task<void> { co_await sleepFor(1s); };
  auto plain = [] { return plainFunction(1); };
  static_assert(!SpawnsAMadeTask<decltype(capturing)>);
  static_assert(!SpawnsAMadeTask<decltype(plain)>);
  static_assert(!SpawnsATaskArgument<Task<void>>);
  static_assert(SpawnsACallable<decltype(capturing)>);
  static_assert(requires(Executor& executor) { spawn(executor, plainFunction, 1); });
  (void)capturing;
}

// A root that keeps a share of an owner whose destructor waits for the root's executor
// would, holding the last share, run that destructor on the executor: refused; a weak or
// plain hold, or a share of another owner, is taken.
TEST(Spawn, RefusesAShareOfAnOwnerHeldWeaklyByRoots) {
  static_assert(!SpawnsWith<std::shared_ptr<OwnerOfItsRoots>>);
  static_assert(SpawnsWith<std::weak_ptr<OwnerOfItsRoots>>);
  static_assert(SpawnsWith<OwnerOfItsRoots*>);
  static_assert(SpawnsWith<std::shared_ptr<PlainOwner>>);
}

TEST(Spawn, AnEscapingExceptionIsReportedWithTheRootsNameAndTheExecutorGoesOn) {
  ManualClock clock;
  ManualExecutor executor(clock);
  std::vector<std::string> lines;
  executor.setFailureLog([&](std::string_view line) { lines.emplace_back(line); });
  bool later = false;
  spawn(executor, "breaker", []() -> Task<void> {
    co_await sleepFor(1s);
    throw std::runtime_error("broken pipe");
  });
  spawn(executor, "thrower of ints", []() -> Task<void> {
    throw 7;
    co_return;
  });
  executor.runReady();
  executor.advance(1s);
  spawn(executor, "later", [&]() -> Task<void> {
    later = true;
    co_return;
  });
  executor.runReady();
  EXPECT_TRUE(later);
  EXPECT_EQ(executor.spawnedCount(), 0u);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "root \"thrower of ints\" ended by an exception: (not a std::exception)",
                       "root \"breaker\" ended by an exception: broken pipe"}));
}

// A root that ends on another actor unregisters from its own executor from that actor's
// thread while its executor is being destroyed: the erase and the wake-up happen under the
// lock the destructor waits with, so the executor is never touched after it is gone.
TEST(Spawn, RootsEndingOnAnotherActorNeverOutliveTheirExecutor) {
  SystemClock clock;
  SerialExecutor other("other", clock);
  std::atomic<int> ended{0};
  for (int round = 0; round < 200; ++round) {
    auto home = std::make_unique<SerialExecutor>("home", clock);
    spawn(*home, "hopper", [&other, &ended]() -> Task<void> {
      co_await other;
      ended.fetch_add(1);
    });
    home.reset();  // waits for the root, which ends on `other`
  }
  EXPECT_EQ(ended.load(), 200);
}

}  // namespace VARNEL_UNITY_ID
}  // namespace varnel::base
