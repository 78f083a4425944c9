#include "ether/steer_lock.h"

#include <atomic>
#include <cstdio>

#include "core/clock.h"
#include "core/state.h"
#include "ether/ether.h"

namespace devcmd {

namespace {

// Addresses share these locks by a hash: two addresses on one stripe only
// wait for each other, which is rare and harmless.
constexpr int kStripes = 64;

// The in-process locks: per stripe the token of the thread that holds it,
// null when free. A plain word rather than a mutex, so that a forked child,
// in which the holder does not exist, can simply set it free again.
std::atomic<const void*> gStripeOwner[kStripes];
// A thread's token: the address of a variable of its own.
thread_local const char tToken = 0;

bool TryStripe(int i) {
    const void* none = nullptr;
    return gStripeOwner[i].compare_exchange_strong(none, &tToken, std::memory_order_acquire);
}

void FreeStripe(int i) {
    const void* mine = &tToken;
    gStripeOwner[i].compare_exchange_strong(mine, nullptr, std::memory_order_release);
}

int StripeOf(uint32_t addr) {
    uint32_t h = addr * 0x9e3779b1u;
    return static_cast<int>((h >> 16) % kStripes);
}

// The lock this thread holds, its outermost: a parallel upload holds its
// address for the whole chunk stream, and the host's progress callback runs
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

// In a forked child only the forking thread exists: nothing is held there,
// also not what that thread held in the parent (a child that goes on from a
// progress callback must not steer in the parent's name).
void ResetInChild() {
    for (auto& owner : gStripeOwner) owner.store(nullptr);
    tHeld = {};
}

}  // namespace

int SteeringLock::Acquire(uint32_t addr, const std::function<bool()>& keepWaiting, ArpSteering* leftovers) {
    Release();
    ether::WatchForks(&ResetInChild);
    if (tHeld.active && tHeld.addr == addr) return 0;
    const int stripe = StripeOf(addr);
    const bool stripeMine = tHeld.active && tHeld.stripe == stripe;
    while (!stripeMine && !TryStripe(stripe)) {
        if (!keepWaiting()) return -1;
        SleepMs(1);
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
        if (r == ether::HostLock::kTaken) {
            hostLock_ = host;
            if (leftovers != nullptr) ClearSteeringLeftovers(*leftovers, addr);
            return 0;
        }
        if (r == ether::HostLock::kUnavailable) return 0;
        if (r == ether::HostLock::kFailed) {
            Release();
            return host;
        }
        if (!keepWaiting()) {
            Release();
            return -1;
        }
        SleepMs(1);
    }
}

void SteeringLock::Release() {
    if (outermost_) tHeld = {};
    outermost_ = false;
    if (hostLock_ >= 0) ether::ReleaseSteeringLock(addr_, hostLock_);
    hostLock_ = -1;
    if (stripe_ >= 0) FreeStripe(stripe_);
    stripe_ = -1;
}

int ClearSteeringLeftovers(ArpSteering& steering, uint32_t except) {
    // What the killed host's exchange would have done at its end; its
    // failures are not the running call's.
    const QuietScope quiet;
    return ether::SweepSteeringRecords(except, [&steering](uint32_t addr) {
        const auto* b = reinterpret_cast<const unsigned char*>(&addr);
        char ip[16];
        (void)std::snprintf(ip, sizeof ip, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
        const MacAddr none{};
        return steering.Update(ip, &none, 0) == 1;
    });
}

}  // namespace devcmd
