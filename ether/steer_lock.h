// Exclusive steering of a shared address. A parallel exchange points one
// IPv4 address at one device after another with a static neighbour entry and
// sends each device its datagram right after; a second exchange steering the
// same address meanwhile, from another thread or another process, would
// re-point the entry between a steering and its send, and the datagram would
// reach the wrong device. So an exchange holds the address's steering lock
// from before its first steering until after its final clearing: a lock per
// address among the threads of this process, and an advisory lock file per
// address and network namespace among the processes of the host.
//
// A process that forks keeps nothing of this in the child: the child starts
// with every in-process lock free and without the parent's lock files, so
// its own calls neither wait for a thread that does not exist there nor hold
// a lock file for a parent that may be gone.
//
// A host killed while it steers leaves its static entry behind. While the
// host-wide lock is held its file records who steers (address, namespace,
// process, since when); the holder removes the file on every normal way
// out, so a file with a record that nobody holds is what a killed host left.
// The next exchange that takes a host-wide lock in the same namespace clears
// every such entry (under that address's own lock) and removes the record;
// `devcmd arp leftovers` shows the records.
#pragma once

#include <cstdint>
#include <functional>

namespace devcmd {

class ArpSteering;

class SteeringLock {
  public:
    SteeringLock() = default;
    ~SteeringLock() { Release(); }
    SteeringLock(const SteeringLock&) = delete;
    SteeringLock& operator=(const SteeringLock&) = delete;

    // Waits until the address (network byte order) may be steered by this
    // call alone, asking keepWaiting() about once per millisecond whether to
    // go on waiting. 0 when the lock is held; -1 when keepWaiting() said no
    // first; the platform's error number when the host-wide lock could not
    // be opened for want of descriptors or memory (nothing is held then in
    // either case). Where the host-wide lock file cannot be used (no
    // writable lock folder, a folder or file not the library's own), only
    // the threads of this process are kept apart. A thread that already
    // holds the address (an upload's chunk stream, with a call from its
    // progress callback) gets it at once, holding nothing more; one that
    // holds another address on the same in-process lock takes only the
    // host-wide one. With `leftovers`, a newly taken host-wide lock is
    // followed by the clearing of what killed hosts left in this namespace
    // (ClearSteeringLeftovers), through that session.
    int Acquire(uint32_t addr, const std::function<bool()>& keepWaiting, ArpSteering* leftovers = nullptr);
    void Release();

  private:
    uint32_t addr_ = 0;
    int stripe_ = -1;         // the in-process lock held, or -1
    int hostLock_ = -1;       // the back-end's lock handle, or -1
    bool outermost_ = false;  // this lock is the thread's outermost
};

// Clears the entries that killed hosts left steered in the calling thread's
// network namespace, other than for `except` (network byte order; one the
// caller holds; all ones, the default, for none): for each record that no live holder has, under that
// address's lock, the entries for the address are deleted on every adapter
// through `steering`, and the record goes once that worked. Records nothing
// in the caller's error state. Returns the number of addresses cleared.
int ClearSteeringLeftovers(ArpSteering& steering, uint32_t except = 0xFFFFFFFFu);

namespace ether {

// What a host-wide lock's file says, as the tool shows it.
struct SteeringRecord {
    uint32_t addr = 0;          // network byte order
    unsigned long long ns = 0;  // the network namespace's id (its inode)
    long long pid = 0;          // the steering process
    long long since = 0;        // seconds since 1970 when it took the lock
    bool live = false;          // a holder has the lock now
    bool here = false;          // the calling thread's namespace
};

enum class HostLock { kTaken, kBusy, kUnavailable, kFailed };
// The host-wide half, a back-end per platform. Tries once, without waiting,
// to take the lock for steering addr in the calling thread's network
// namespace. kTaken: *lock holds it until ReleaseSteeringLock(addr, *lock),
// with its record written; kBusy: another holder has it; kUnavailable: no
// such lock on this host; kFailed: it could not be opened for want of
// descriptors or memory, *lock holds the platform's error number.
HostLock TakeSteeringLock(uint32_t addr, int* lock);
void ReleaseSteeringLock(uint32_t addr, int lock);

// Calls childReset() in every child that fork() makes from now on, after the
// back-end closed the lock files the parent held (closing, never unlocking:
// the parent keeps its locks). Registered once however often it is called.
void WatchForks(void (*childReset)());

// For each record in the calling thread's namespace, other than for
// `except`, whose lock nobody holds: takes that lock, calls clear(addr) and
// removes the record when it returns true. Returns the number removed.
int SweepSteeringRecords(uint32_t except, const std::function<bool(uint32_t addr)>& clear);
// Every record of the host's lock folder, of every namespace, live or left.
void ForEachSteeringRecord(const std::function<void(const SteeringRecord&)>& fn);

}  // namespace ether

}  // namespace devcmd
