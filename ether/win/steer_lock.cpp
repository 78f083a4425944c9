// Windows: the ARP table is the host's and no lock folder of the library's
// own exists there, so only the threads of this process are kept apart.
#include "ether/steer_lock.h"

namespace devcmd::ether {

HostLock TakeSteeringLock(uint32_t /*addr*/, int* /*lock*/) {
    return HostLock::kUnavailable;
}

void ReleaseSteeringLock(uint32_t /*addr*/, int /*lock*/) {}

}  // namespace devcmd::ether
