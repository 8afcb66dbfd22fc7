#include "platform/heap_policy.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace varnel::platform {
namespace VARNEL_UNITY_ID {

long minorFaults() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

// Page faults of making, filling and freeing a 4 MiB buffer, the second time round.
long faultsOfSecondBuffer() {
  constexpr std::size_t kSize = std::size_t{4} << 20;
  for (int round = 0;; ++round) {
    const long before = minorFaults();
    char* buffer = static_cast<char*>(std::malloc(kSize));
    if (buffer == nullptr) return -1;
    std::memset(buffer, round + 1, kSize);
    asm volatile("" : : "r"(buffer) : "memory");
    std::free(buffer);
    if (round == 1) return minorFaults() - before;
  }
}

// Each case in a child process, so the test program's allocator stays as it was.
int childFaults(bool withPolicy) {
  const pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) {
    if (withPolicy && !keepLargeBuffersInHeap()) ::_exit(255);
    const long faults = faultsOfSecondBuffer();
    ::_exit(faults < 0 ? 254 : static_cast<int>(std::min<long>(faults / 16, 253)));
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// A freed message buffer is used again without faulting its pages in anew; glibc's default
// maps such a block afresh (its first free unmaps it), a fault for each of its 1,024 pages.
TEST(HeapPolicy, AFreedLargeBufferIsReusedWithoutNewPageFaults) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's allocator replaces glibc's";
#endif
  const int kept = childFaults(true);
  const int plain = childFaults(false);
  ASSERT_NE(kept, 255) << "mallopt refused";
  ASSERT_GE(kept, 0);
  ASSERT_GE(plain, 0);
  // In sixteens of faults: a handful for the allocator's own pages at most.
  EXPECT_LE(kept, 2);
  EXPECT_GE(plain, 32);
}

}  // namespace VARNEL_UNITY_ID
}  // namespace varnel::platform
