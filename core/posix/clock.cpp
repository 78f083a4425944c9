#include "core/clock.h"

#include <cerrno>
#include <ctime>

namespace devcmd {

int64_t MonoNowNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void SleepMs(int ms) {
    if (ms <= 0) return;
    timespec req{ms / 1000, static_cast<long>(ms % 1000) * 1000000};
    // Sleep the whole interval even when a signal interrupts it.
    while (nanosleep(&req, &req) == -1 && errno == EINTR) {
    }
}

}  // namespace devcmd
