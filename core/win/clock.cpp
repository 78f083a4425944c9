// Windows back-end of the clock: the high-resolution performance counter and
// Sleep().
#include <windows.h>

#include "core/clock.h"

namespace devcmd {

namespace {

// The counter's frequency is fixed at boot, so it is read once.
int64_t CounterFrequency() {
    static const int64_t frequency = [] {
        LARGE_INTEGER f{};
        QueryPerformanceFrequency(&f);
        return f.QuadPart > 0 ? static_cast<int64_t>(f.QuadPart) : int64_t{1};
    }();
    return frequency;
}

}  // namespace

int64_t MonoNowNs() {
    LARGE_INTEGER now{};
    QueryPerformanceCounter(&now);
    const int64_t f = CounterFrequency();
    const int64_t ticks = static_cast<int64_t>(now.QuadPart);
    // Whole seconds and the remainder apart, so that ticks * 1e9 cannot
    // overflow however long the machine has been up.
    return ticks / f * 1000000000 + ticks % f * 1000000000 / f;
}

void SleepMs(int ms) {
    if (ms <= 0) return;
    // Sleep() waits at least the time asked, rounded up to the system timer's
    // tick (1 ms when a program on the machine asked for that resolution,
    // otherwise up to about 15.6 ms).
    Sleep(static_cast<DWORD>(ms));
}

}  // namespace devcmd
