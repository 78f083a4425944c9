// Monotonic time and sleeping: the only platform calls the portable code
// needs for its waiting loops. Implemented per platform (core/posix/...).
#pragma once

#include <cstdint>

namespace devcmd {

// Nanoseconds on a clock that never jumps (not wall time). Does not block.
int64_t MonoNowNs();

// Milliseconds elapsed since `startNs` (a MonoNowNs() value), truncated.
inline int64_t MonoElapsedMs(int64_t startNs) {
    return (MonoNowNs() - startNs) / 1000000;
}

// Blocks the calling thread for at least `ms` milliseconds (0: returns at once).
void SleepMs(int ms);

}  // namespace devcmd
