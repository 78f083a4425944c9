// Counting of heap allocations made by the calling thread while counting is
// switched on (alloc_count.cpp interposes malloc and friends; builds with a
// sanitizer, which has its own allocator, count nothing and say so).
#pragma once

#include <cstdint>

namespace devcmd::bench {

// False when this build cannot count (a sanitizer owns the allocator).
bool AllocCountingAvailable();
// Starts counting on this thread, from zero.
void AllocCountStart();
// Stops counting on this thread and returns the allocations seen
// (malloc, calloc, realloc, aligned allocations).
uint64_t AllocCountStop();
// Bytes in use on the heap right now (mallinfo2), for growth checks.
uint64_t HeapInUse();

}  // namespace devcmd::bench
