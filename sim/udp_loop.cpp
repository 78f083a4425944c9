#include "sim/udp_loop.h"

#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <vector>

#include "sim/clock.h"
#include "sim/udp_device.h"

namespace devcmd::sim {

namespace {

constexpr size_t kRecvBufferSize = 65536;
constexpr int kEventsPerWait = 64;
constexpr uint64_t kWakeKey = 0;

// Waits for events at most waitNs (negative: without a limit). The wait is
// as precise as the clock where the system has epoll_pwait2, since answers
// may be due a fraction of a millisecond from now; elsewhere it is rounded
// up to whole milliseconds (never early, so answers only leave later).
int Wait(int epoll, epoll_event* events, int64_t waitNs) {
    static std::atomic<bool> precise{true};
    if (precise.load(std::memory_order_relaxed)) {
        timespec ts{static_cast<time_t>(waitNs / 1000000000), static_cast<long>(waitNs % 1000000000)};
        const int r = epoll_pwait2(epoll, events, kEventsPerWait, waitNs < 0 ? nullptr : &ts, nullptr);
        if (r >= 0 || errno != ENOSYS) return r;
        precise.store(false, std::memory_order_relaxed);
    }
    const int ms =
        waitNs < 0 ? -1 : static_cast<int>(std::min<int64_t>((waitNs + 999999) / 1000000, 1 << 30));
    return epoll_wait(epoll, events, kEventsPerWait, ms);
}

}  // namespace

UdpLoop::UdpLoop() : UdpLoop(Options{}) {}

UdpLoop::UdpLoop(Options options) : options_(options) {}

UdpLoop::~UdpLoop() {
    if (worker_.joinable()) {
        stopping_ = true;
        const uint64_t one = 1;
        while (write(wake_, &one, sizeof one) < 0 && errno == EINTR) {
        }
        worker_.join();
    }
    if (epoll_ >= 0) close(epoll_);
    if (wake_ >= 0) close(wake_);
}

size_t UdpLoop::Devices() const {
    std::lock_guard lock(mu_);
    return devices_.size();
}

bool UdpLoop::StartThread() {
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    wake_ = eventfd(0, EFD_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kWakeKey;
    if (epoll_ < 0 || wake_ < 0 || epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &ev) != 0) {
        const int e = errno;
        if (epoll_ >= 0) close(epoll_);
        if (wake_ >= 0) close(wake_);
        epoll_ = -1;
        wake_ = -1;
        errno = e;
        return false;
    }
    worker_ = std::thread([this] { Run(); });
    pthread_setname_np(worker_.native_handle(), "udp-loop");
    return true;
}

bool UdpLoop::Add(UdpDevice* device) {
    std::lock_guard lock(mu_);
    if (!worker_.joinable() && !StartThread()) return false;
    const uint64_t key = nextKey_++;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = key;
    if (epoll_ctl(epoll_, EPOLL_CTL_ADD, device->sock_, &ev) != 0) return false;
    device->loopKey_ = key;
    devices_[key] = device;
    return true;
}

void UdpLoop::Remove(UdpDevice* device) {
    std::lock_guard lock(mu_);
    epoll_ctl(epoll_, EPOLL_CTL_DEL, device->sock_, nullptr);
    devices_.erase(device->loopKey_);
}

void UdpLoop::Run() {
    std::vector<uint8_t> buf(kRecvBufferSize);
    epoll_event events[kEventsPerWait];
    const int64_t busyNs = int64_t{options_.busyWaitUs} * 1000;
    int64_t due = UdpDevice::kNever;  // the next answer due, of any device
    int64_t lastWorkNs = 0;
    for (;;) {
        const int64_t before = NowNs();
        int64_t waitNs = -1;
        if (busyNs > 0 && before - lastWorkNs < busyNs)
            waitNs = 0;
        else if (due != UdpDevice::kNever)
            waitNs = std::max<int64_t>(0, due - before);
        const int n = Wait(epoll_, events, waitNs);
        if (n < 0 && errno != EINTR) return;

        std::lock_guard lock(mu_);
        if (stopping_.load()) return;
        bool worked = n > 0 || (due != UdpDevice::kNever && due <= NowNs());
        for (int i = 0; i < n; ++i) {
            const auto it = devices_.find(events[i].data.u64);
            if (it == devices_.end()) continue;  // the wake-up, or a device removed since
            UdpDevice* const d = it->second;
            // Each datagram is followed by what is then due, as on a
            // device's own thread.
            for (;;) {
                const UdpDevice::Got got = d->Receive(buf, MSG_DONTWAIT);
                if (got == UdpDevice::Got::kBroken) {
                    // The socket no longer works: the device stops serving,
                    // as its own thread would end.
                    epoll_ctl(epoll_, EPOLL_CTL_DEL, d->sock_, nullptr);
                    d->queue_.clear();
                    break;
                }
                d->SendDue();
                if (got == UdpDevice::Got::kNone) break;
            }
        }
        due = UdpDevice::kNever;
        for (const auto& [key, d] : devices_) due = std::min(due, d->SendDue());
        if (worked) lastWorkNs = NowNs();
    }
}

}  // namespace devcmd::sim
