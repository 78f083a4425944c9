// Windows: the ARP table is the host's and no lock folder of the library's
// own exists there, so only the threads of this process are kept apart.
#include "ether/steer_lock.h"

namespace devcmd::ether {

HostLock TakeSteeringLock(uint32_t /*addr*/, int* /*lock*/) {
    return HostLock::kUnavailable;
}

void ReleaseSteeringLock(uint32_t /*addr*/, int /*lock*/) {}

// No fork() there.
void WatchForks(void (* /*childReset*/)()) {}

// Without lock files there are no records.
int SweepSteeringRecords(uint32_t /*except*/, const std::function<bool(uint32_t addr)>& /*clear*/) {
    return 0;
}

void ForEachSteeringRecord(const std::function<void(const SteeringRecord&)>& /*fn*/) {}

}  // namespace devcmd::ether
