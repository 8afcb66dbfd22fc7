#pragma once
// SpinWait (internal): a short, bounded spin before a thread goes to sleep on a condition
// variable. Waking a sleeping thread costs a system call on the waker's side and a
// scheduler round trip (on a virtual machine an interrupt between virtual CPUs) on the
// sleeper's; when the next piece of work comes within a few microseconds, as in a task's
// back-and-forth with the blocking pool, a thread that is still spinning takes it with no
// wake-up at all. The spin gives up:
//   - after `window` (a few microseconds),
//   - at once when the thread was taken off its CPU while spinning (a loaded machine: the
//     spin would only take time from threads that have work),
//   - and it is not even tried after a few spins in a row found nothing, apart from one
//     probe now and then: work that comes seldom, or a machine too busy for it to come in
//     time, costs at most a spin per probe, and idle threads sleep as before.
//
//   SpinWait spin(std::chrono::microseconds(20));
//   if (spin.shouldSpin()) spin.spin(ready);  // then lock and re-check, and sleep
//
// The window is real (CPU) time, not a Clock's: it decides how long a CPU is held, never
// when anything observable happens, so tests on a ManualClock see the same behaviour.
//
// Threading contract: Thread-safe; shared by the threads of one pool or executor.

#include <atomic>
#include <chrono>
#include <cstdint>

namespace varnel::base::detail {

class SpinWait {
 public:
  // A zero window turns spinning off.
  explicit SpinWait(std::chrono::nanoseconds window) : window_(window) {}

  // Whether a thread about to sleep should spin first. Does not block.
  bool shouldSpin();
  // Spins until `ready` holds (true) or the spin gives up (false), and learns from which.
  // Never sleeps; holds the CPU for at most about the window.
  bool spin(const std::atomic<bool>& ready);

 private:
  const std::chrono::nanoseconds window_;
  std::atomic<int> misses_{0};             // spins in a row that found nothing
  std::atomic<std::uint32_t> skipped_{0};  // spins not tried since misses_ ran up
};

}  // namespace varnel::base::detail
