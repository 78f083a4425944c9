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

}  // namespace

bool SteeringLock::Acquire(uint32_t addr, const std::function<bool()>& keepWaiting) {
    Release();
    const int stripe = StripeOf(addr);
    while (!Stripe(stripe).try_lock_for(kWaitStep)) {
        if (!keepWaiting()) return false;
    }
    stripe_ = stripe;
    addr_ = addr;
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
    if (hostLock_ >= 0) ether::ReleaseSteeringLock(addr_, hostLock_);
    hostLock_ = -1;
    if (stripe_ >= 0) Stripe(stripe_).unlock();
    stripe_ = -1;
}

}  // namespace devcmd
