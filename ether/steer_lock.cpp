#include "ether/steer_lock.h"

#include <chrono>
#include <mutex>

#include "core/clock.h"

namespace devcmd {

namespace {

// Addresses share these locks by a hash: two addresses on one stripe only
// wait for each other, which is rare and harmless.
constexpr int kStripes = 64;
constexpr auto kWaitStep = std::chrono::milliseconds(1);

std::timed_mutex& Stripe(int i) {
    static std::timed_mutex stripes[kStripes];
    return stripes[i];
}

int StripeOf(uint32_t addr) {
    uint32_t h = addr * 0x9e3779b1u;
    return static_cast<int>((h >> 16) % kStripes);
}

// The lock this thread holds, its outermost: a parallel upload holds its
// address for the whole chunk stream, and the host's progress observer runs
// on the same thread between two chunks. A call made from there must not
// wait for what its own thread holds: the same address is already this
// thread's (its calls run one after another, so no send of one can come
// between a steering and the send of another), and another address on the
// same stripe needs only its host-wide lock.
struct ThreadHeld {
    bool active = false;
    uint32_t addr = 0;
    int stripe = -1;
};
thread_local ThreadHeld tHeld;

}  // namespace

bool SteeringLock::Acquire(uint32_t addr, const std::function<bool()>& keepWaiting) {
    Release();
    if (tHeld.active && tHeld.addr == addr) return true;
    const int stripe = StripeOf(addr);
    const bool stripeMine = tHeld.active && tHeld.stripe == stripe;
    while (!stripeMine && !Stripe(stripe).try_lock_for(kWaitStep)) {
        if (!keepWaiting()) return false;
    }
    if (!stripeMine) stripe_ = stripe;
    addr_ = addr;
    if (!tHeld.active) {
        tHeld = {true, addr, stripe};
        outermost_ = true;
    }
    for (;;) {
        int host = -1;
        const ether::HostLock r = ether::TakeSteeringLock(addr, &host);
        if (r == ether::HostLock::kTaken) hostLock_ = host;
        if (r != ether::HostLock::kBusy) return true;
        if (!keepWaiting()) {
            Release();
            return false;
        }
        SleepMs(1);
    }
}

void SteeringLock::Release() {
    if (outermost_) tHeld = {};
    outermost_ = false;
    if (hostLock_ >= 0) ether::ReleaseSteeringLock(addr_, hostLock_);
    hostLock_ = -1;
    if (stripe_ >= 0) Stripe(stripe_).unlock();
    stripe_ = -1;
}

}  // namespace devcmd
