#include "base/async/spin_wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace varnel::base::detail {
namespace VARNEL_UNITY_ID {

using namespace std::chrono_literals;

TEST(SpinWait, AZeroWindowNeverSpins) {
  SpinWait spin(0ns);
  for (int i = 0; i < 100; ++i) ASSERT_FALSE(spin.shouldSpin());
}

TEST(SpinWait, SeesAFlagSetByAnotherThreadWhileItSpins) {
  // A window far longer than the test: only the flag, or losing the CPU (a loaded machine,
  // then the spin is tried again), ends a spin.
  SpinWait spin(10s);
  std::atomic<bool> ready{false};
  std::atomic<bool> spinning{false};
  std::thread setter([&] {
    while (!spinning.load()) std::this_thread::yield();
    ready.store(true);
  });
  spinning.store(true);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  bool seen = false;
  while (!seen && std::chrono::steady_clock::now() < deadline) seen = spin.spin(ready);
  EXPECT_TRUE(seen);
  setter.join();
}

// Work that never comes within the window must not cost a spin per wait for ever: after a
// few misses only a rare probe spins, and a probe that finds work turns spinning back on.
TEST(SpinWait, StopsSpinningAfterMissesInARowAndResumesWhenAProbeFindsWork) {
  SpinWait spin(2us);
  std::atomic<bool> never{false};
  // Four misses (or fewer, when a spin loses its CPU, which counts as a loaded machine).
  int spins = 0;
  while (spin.shouldSpin()) {
    ASSERT_FALSE(spin.spin(never));
    ASSERT_LE(++spins, 4);
  }
  ASSERT_GE(spins, 1);
  int tried = 0;
  for (int i = 0; i < 64; ++i) tried += spin.shouldSpin() ? 1 : 0;
  EXPECT_EQ(tried, 2) << "one probe in 32 waits";

  std::atomic<bool> ready{true};
  EXPECT_TRUE(spin.spin(ready));
  EXPECT_TRUE(spin.shouldSpin());
  EXPECT_TRUE(spin.shouldSpin());
}

}  // namespace VARNEL_UNITY_ID
}  // namespace varnel::base::detail
