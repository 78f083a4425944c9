// Where the host's progress callback is kept between its setup and the
// uploads that take it.
#include "firmware/progress.h"

#include <atomic>

namespace devcmd {

namespace {
// The host's callback and context may be set from any thread while another
// runs an upload; an upload reads the pair once at its start. Both sides
// only copy two pointers under the lock, so a spin lock is enough and needs
// no threads library.
std::atomic_flag gHostLock = ATOMIC_FLAG_INIT;
FirmHostProgress gHost;

class HostLock {
  public:
    HostLock() {
        while (gHostLock.test_and_set(std::memory_order_acquire)) {
        }
    }
    ~HostLock() { gHostLock.clear(std::memory_order_release); }
    HostLock(const HostLock&) = delete;
    HostLock& operator=(const HostLock&) = delete;
};
}  // namespace

void SetFirmHostProgress(FirmHostProgress host) {
    HostLock lock;
    gHost = host;
}

FirmHostProgress GetFirmHostProgress() {
    HostLock lock;
    return gHost;
}

}  // namespace devcmd
