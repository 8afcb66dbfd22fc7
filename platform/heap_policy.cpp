#include "platform/heap_policy.h"

#include <malloc.h>

namespace varnel::platform {

bool keepLargeBuffersInHeap() {
  // Setting either turns off glibc's moving thresholds, so both are set.
  const bool mapped = ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kHeapBlockLimit)) == 1;
  const bool trimmed = ::mallopt(M_TRIM_THRESHOLD, static_cast<int>(kHeapKeptFree)) == 1;
  return mapped && trimmed;
}

}  // namespace varnel::platform
