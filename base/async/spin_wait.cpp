#include "base/async/spin_wait.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace varnel::base::detail {

namespace {

// Spins in a row that find nothing before spinning stops, and how often a probe is let
// through after that.
constexpr int kMaxMisses = 4;
constexpr std::uint32_t kProbeEvery = 32;
// A gap this long between two looks at the clock means the thread lost its CPU.
constexpr std::chrono::microseconds kPreempted(50);
// Looks at the flag between two looks at the clock (about a microsecond of pauses).
constexpr int kPausesPerCheck = 16;

inline void pause() {
#if defined(__x86_64__) || defined(__i386__)
  _mm_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

}  // namespace

bool SpinWait::shouldSpin() {
  if (window_.count() <= 0) return false;
  if (misses_.load(std::memory_order_relaxed) < kMaxMisses) return true;
  return skipped_.fetch_add(1, std::memory_order_relaxed) % kProbeEvery == kProbeEvery - 1;
}

bool SpinWait::spin(const std::atomic<bool>& ready) {
  using Steady = std::chrono::steady_clock;
  const auto start = Steady::now();
  auto last = start;
  for (;;) {
    for (int i = 0; i < kPausesPerCheck; ++i) {
      if (ready.load(std::memory_order_acquire)) {
        misses_.store(0, std::memory_order_relaxed);
        return true;
      }
      pause();
    }
    const auto now = Steady::now();
    if (now - last > kPreempted) {
      misses_.store(kMaxMisses, std::memory_order_relaxed);
      return false;
    }
    if (now - start >= window_) {
      const int misses = misses_.load(std::memory_order_relaxed);
      if (misses < kMaxMisses) misses_.store(misses + 1, std::memory_order_relaxed);
      return false;
    }
    last = now;
  }
}

}  // namespace varnel::base::detail
