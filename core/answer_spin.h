// Waiting for one device's answer by looking for it again and again for a
// short while before going to sleep.
//
// A thread that sleeps on an idle processor costs whoever wakes it: on a
// virtual machine the wake-up of a sleeping processor takes tens of
// microseconds, about as long as a device's whole turnaround on the local
// segment. A chunk stream does one stop-and-wait exchange after another, and
// most answers come within that time, so the waiting thread stays awake
// for it: the answer is taken the moment it lands, and the device's send
// does not have to wake anything. Only exchanges with one target look this
// way; a parallel pass is busy sending while its answers come in.
//
// The looking is bounded (kSpinBudgetNs) and learns from the device: when
// answers keep coming later than that (a device that writes its flash for a
// millisecond, a slow serial line), the thread goes straight to sleep for
// the next kRestWaits waits and then tries again, so a slow device costs
// almost no processor time. One state per thread: one thread's devices
// never change how another thread waits.
#pragma once

#include <cstdint>

#include "core/clock.h"

namespace devcmd {

class AnswerSpin {
  public:
    static constexpr int64_t kSpinBudgetNs = int64_t{200} * 1000;
    static constexpr int kMissesBeforeRest = 2;
    static constexpr int kRestWaits = 64;

    // Looks at `ready` (a zero-wait check, true once the answer can be read)
    // until it holds or the budget is spent. True when the answer came while
    // looking; false when the caller should sleep for it as before.
    // Never inlined, so that a profile can tell the looking apart from the
    // exchange's own work (bench/ leaves it out of the instruction counts:
    // how often it looks depends on the device, not on the library).
    template <typename Ready>
    [[gnu::noinline]] bool Await(Ready ready) {
        if (resting_ > 0) {
            --resting_;
            return false;
        }
        const int64_t start = MonoNowNs();
        do {
            if (ready()) {
                misses_ = 0;
                return true;
            }
        } while (MonoNowNs() - start < kSpinBudgetNs);
        if (++misses_ >= kMissesBeforeRest) {
            misses_ = 0;
            resting_ = kRestWaits;
        }
        return false;
    }

  private:
    int misses_ = 0;
    int resting_ = 0;
};

inline AnswerSpin& ThreadAnswerSpin() {
    thread_local AnswerSpin spin;
    return spin;
}

}  // namespace devcmd
