// Test support, for test programs only: waiting for a state instead of assuming it.
// A test that checks something another thread or process brings about waits for it with a
// deadline, never for a fixed time: on a loaded CI machine (load average 35 on 8 cores)
// a thread may not run for seconds, and on an idle one the wait ends at once.
//
//   ASSERT_TRUE(test_support::eventually([&] { return server->openConnections() == 0; }));
//
// `kPatience` is the deadline for what normally takes milliseconds; it only matters when
// the state never comes, so it is generous. Header-only, like the rest of base/testing.
//
// Thread safety: no state; the predicate runs on the calling thread.
#pragma once

#include <chrono>
#include <thread>

namespace varnel::test_support {

inline constexpr std::chrono::seconds kPatience{60};
// The same, in seconds, for APIs that take a double.
inline constexpr double kPatienceSeconds = 60.0;

// Calls `done` until it returns true (then true) or `patience` has passed (then false),
// sleeping a little longer between calls the longer it waits (1 ms up to 20 ms).
template <class Predicate>
bool eventually(Predicate&& done, std::chrono::steady_clock::duration patience = kPatience) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return done();
    std::this_thread::sleep_for(pause);
    if (pause < std::chrono::milliseconds(20)) pause *= 2;
  }
}

}  // namespace varnel::test_support
