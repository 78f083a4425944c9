// Exclusive steering of a shared address. A parallel exchange points one
// IPv4 address at one device after another with a static neighbour entry and
// sends each device its datagram right after; a second exchange steering the
// same address meanwhile, from another thread or another process, would
// re-point the entry between a steering and its send, and the datagram would
// reach the wrong device. So an exchange holds the address's steering lock
// from before its first steering until after its final clearing: a lock per
// address among the threads of this process, and an advisory lock file per
// address and network namespace among the processes of the host.
#pragma once

#include <cstdint>
#include <functional>

namespace devcmd {

class SteeringLock {
  public:
    SteeringLock() = default;
    ~SteeringLock() { Release(); }
    SteeringLock(const SteeringLock&) = delete;
    SteeringLock& operator=(const SteeringLock&) = delete;

    // Waits until the address (network byte order) may be steered by this
    // call alone, asking keepWaiting() about once per millisecond whether to
    // go on waiting. True when the lock is held; false when keepWaiting()
    // said no first (nothing is held then). Where the host-wide lock file
    // cannot be used (no writable lock folder, a folder or file not the
    // library's own), only the threads of this process are kept apart.
    // A thread that already holds the address (an upload's chunk stream,
    // with a call from its progress observer) gets it at once, holding
    // nothing more; one that holds another address on the same in-process
    // lock takes only the host-wide one.
    bool Acquire(uint32_t addr, const std::function<bool()>& keepWaiting);
    void Release();

  private:
    uint32_t addr_ = 0;
    int stripe_ = -1;         // the in-process lock held, or -1
    int hostLock_ = -1;       // the back-end's lock handle, or -1
    bool outermost_ = false;  // this lock is the thread's outermost
};

namespace ether {

enum class HostLock { kTaken, kBusy, kUnavailable };
// The host-wide half, a back-end per platform. Tries once, without waiting,
// to take the lock for steering addr in the calling thread's network
// namespace. kTaken: *lock holds it until ReleaseSteeringLock(addr, *lock);
// kBusy: another holder has it; kUnavailable: no such lock on this host.
HostLock TakeSteeringLock(uint32_t addr, int* lock);
void ReleaseSteeringLock(uint32_t addr, int lock);

}  // namespace ether

}  // namespace devcmd
