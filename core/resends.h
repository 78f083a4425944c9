// A running count of requests sent again, for upload progress reports. The
// exchanges add one for every repeated send; an upload reads the count at
// its start and after each chunk and reports the difference.
#pragma once

#include <cstdint>

namespace devcmd {

// One count per thread: an upload runs on its caller's thread, so another
// thread's operations never show in its figure.
inline thread_local uint32_t ResendCount = 0;

inline void CountResend() {
    ++ResendCount;
}

inline uint32_t Resends() {
    return ResendCount;
}

}  // namespace devcmd
