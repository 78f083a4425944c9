// The simulator's clock: nanoseconds on a clock that never jumps, for the
// devices' delays, timers and records.
#pragma once

#include <time.h>

#include <cstdint>

namespace devcmd::sim {

inline int64_t NowNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

}  // namespace devcmd::sim
