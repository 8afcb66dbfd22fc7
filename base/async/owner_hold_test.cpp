#include "base/async/owner_hold.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "base/async/clock.h"
#include "base/async/serial_executor.h"
#include "base/testing/eventually.h"

namespace varnel::base {
namespace VARNEL_UNITY_ID {

// Records where it ended; an actor's destructor would wait on its executor there.
struct Actor {
  std::atomic<bool>& ended;
  std::atomic<bool>& endedOnAnExecutor;
  ~Actor() {
    endedOnAnExecutor = Executor::current() != nullptr;
    ended = true;
  }
};

// A job on the executor locked the actor's weak handle and holds its last share once the
// owner lets go: where the owner may wait, letting go returns only once the actor is
// destroyed, and it is destroyed off that job; where it may not, letting go returns at once.
TEST(OwnerHold, LettingGoWaitsForAJobHoldingTheLastShareWhereTheActorSaysItMay) {
  for (const bool waitsHere : {true, false}) {
    SCOPED_TRACE(waitsHere);
    SystemClock clock;
    SerialExecutor executor("owner-hold", clock);
    std::atomic<bool> ended{false};
    std::atomic<bool> endedOnAnExecutor{true};
    auto [share, gone] = OwnerHold<Actor>::share(new Actor{ended, endedOnAnExecutor}, "actor-end");
    OwnerHold<Actor> hold(std::move(share), std::move(gone),
                          waitsHere ? +[](const Actor&) { return true; } : +[](const Actor&) { return false; });
    const std::weak_ptr<Actor> weak = hold.share();
    std::promise<void> holding;
    std::promise<void> letGo;
    executor.post([weak, letGo = letGo.get_future().share(), &holding] {
      auto held = weak.lock();
      holding.set_value();
      letGo.wait();
    });
    holding.get_future().wait();
    std::atomic<bool> released{false};
    std::thread owner([&] {
      hold.reset();
      released = true;
    });
    ASSERT_TRUE(test_support::eventually([&] { return weak.use_count() == 1; }));
    if (waitsHere)
      EXPECT_FALSE(released.load());
    else
      EXPECT_TRUE(test_support::eventually([&] { return released.load(); }));
    EXPECT_FALSE(ended.load());
    letGo.set_value();
    owner.join();
    ASSERT_TRUE(test_support::eventually([&] { return ended.load(); }));
    EXPECT_FALSE(endedOnAnExecutor.load());
  }
}

// The owner's own release of the last share destroys the actor inline, on the owner's thread.
TEST(OwnerHold, TheOwnersOwnReleaseDestroysTheActorInline) {
  std::atomic<bool> ended{false};
  std::atomic<bool> endedOnAnExecutor{true};
  auto [share, gone] = OwnerHold<Actor>::share(new Actor{ended, endedOnAnExecutor}, "actor-end");
  OwnerHold<Actor> hold(std::move(share), std::move(gone), nullptr);
  hold.reset();
  EXPECT_TRUE(ended.load());
  EXPECT_FALSE(hold);
}

}  // namespace VARNEL_UNITY_ID
}  // namespace varnel::base
