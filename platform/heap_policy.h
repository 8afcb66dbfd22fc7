#pragma once
// How the process's allocator treats large blocks. The relay, its agent and their
// WebSocket hops make and free a buffer of up to a message's size (32 MiB) at every hop.
// glibc gives blocks over its threshold their own mapping and unmaps them on free, and it
// hands the free top of a heap back to the system past 128 KiB; each such message then
// costs page faults on its fresh pages and, on unmapping, a flush of every CPU's TLB that
// runs a thread of the process. On a loaded machine (worse in a virtual one) that made a
// one-frame megabyte crossing the relay take about 50 ms instead of about 1.
//
//   keepLargeBuffersInHeap();   // at start-up, before the threads start
//
// Thread safety: changes process-wide allocator settings; call once at start-up.

#include <cstddef>

namespace varnel::platform {

// Blocks up to this size come from the heap and are reused after free.
inline constexpr std::size_t kHeapBlockLimit = std::size_t{32} << 20;
// Free memory at a heap's top is returned to the system only beyond this.
inline constexpr std::size_t kHeapKeptFree = std::size_t{64} << 20;

// Sets both; false when the allocator refused (another allocator, a sanitizer's).
bool keepLargeBuffersInHeap();

}  // namespace varnel::platform
