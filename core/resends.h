// A running count of requests sent again, for upload progress reports. The
// exchanges add one for every repeated send; an upload reads the count at
// its start and after each chunk and reports the difference.
#pragma once

#include <atomic>
#include <cstdint>

namespace devcmd {

// Relaxed: the count is read on the thread that adds to it; a concurrent
// operation on another thread may only make the figure larger.
inline std::atomic<uint32_t> ResendCount{0};

inline void CountResend() {
    ResendCount.fetch_add(1, std::memory_order_relaxed);
}

inline uint32_t Resends() {
    return ResendCount.load(std::memory_order_relaxed);
}

}  // namespace devcmd
