// Linux: one lock file per steered address and network namespace in
// /run/devcmd, locked with flock() for the length of the exchange. The folder
// is created private to the library's user (0700) and used only when it is
// a real folder owned by that user that nobody else may write to; the lock
// files are opened without following links, created 0600, used only when
// they are regular files of the same owner, and removed by their holder
// before it lets go. Anything else (no /run, a user
// that may not create the folder, a folder or file planted by someone else)
// makes the lock unavailable rather than let another user hold or redirect
// it. The locks go with the descriptors, so a process that dies releases
// them.
//
// While a lock is held its file holds one line, the holder's record:
// "pid=<pid> namespace=<id> address=<a.b.c.d> since=<seconds>". The holder
// removes the file before it lets go, so a file with a record whose lock
// nobody holds was left by a holder that was killed while it steered.
//
// Every lock descriptor held is listed in a table of the process, so that a
// forked child can close its copies (pthread_atfork): a lock file is locked
// for as long as any process keeps a descriptor of it open, and a child that
// outlives a killed parent would otherwise keep every later exchange on the
// address waiting. The child only closes, never unlocks: the parent's lock
// stays the parent's.
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "ether/steer_lock.h"

namespace devcmd::ether {

namespace {

constexpr char kLockDir[] = "/run/devcmd";

bool OwnPrivate(const struct stat& st) {
    return st.st_uid == ::geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// The network namespace of the calling thread: each has its own neighbour
// table, so steering the same address in two of them needs no exclusion.
unsigned long long NamespaceId() {
    struct stat st {};
    if (::stat("/proc/thread-self/ns/net", &st) == 0 || ::stat("/proc/self/ns/net", &st) == 0)
        return static_cast<unsigned long long>(st.st_ino);
    return 0;
}

constexpr size_t kNameSize = 64;

void LockName(uint32_t addr, char (&name)[kNameSize]) {
    const auto* b = reinterpret_cast<const unsigned char*>(&addr);
    (void)std::snprintf(name, sizeof name, "arp-%llu-%u.%u.%u.%u.lock", NamespaceId(), b[0], b[1], b[2],
                        b[3]);
}

// The lock folder, created when missing; -1 unless it is a real folder of
// this user that nobody else may write to (*err: the platform's error
// number when it could not be opened, else 0).
int OpenLockDir(int* err = nullptr) {
    if (err != nullptr) *err = 0;
    if (::mkdir(kLockDir, 0700) != 0 && errno != EEXIST) return -1;
    const int dir = ::open(kLockDir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0 && err != nullptr) *err = errno;
    if (dir < 0) return -1;
    struct stat st {};
    if (::fstat(dir, &st) != 0 || !S_ISDIR(st.st_mode) || !OwnPrivate(st)) {
        ::close(dir);
        return -1;
    }
    return dir;
}

// Failures that say the host is short of resources, not that it has no lock
// folder for the library: the steering cannot be done safely then.
bool ShortOfResources(int e) {
    return e == EMFILE || e == ENFILE || e == ENOMEM || e == ENOBUFS || e == ENOSPC;
}

// The lock descriptors held, each as descriptor + 1 (0: a free slot), and
// the fork generation that the handles carry, so that a handle from before
// a fork in the child is known as one whose descriptor went there.
constexpr int kMaxHeld = 1024;
std::atomic<int> gHeld[kMaxHeld];
std::atomic<int> gForks{0};
// Held around taking and giving back a lock descriptor (short, never
// waiting), and across fork(), so that no descriptor is between being
// opened and being listed when a child is made.
pthread_mutex_t gHeldMutex = PTHREAD_MUTEX_INITIALIZER;
void (*gChildReset)() = nullptr;

constexpr int kSlotBits = 16;
constexpr int kForkMask = 0x7fff;

int ListHeld(int fd) {
    for (int i = 0; i < kMaxHeld; ++i) {
        int none = 0;
        if (gHeld[i].compare_exchange_strong(none, fd + 1)) {
            return ((gForks.load() & kForkMask) << kSlotBits) | i;
        }
    }
    return -1;
}

// The descriptor behind a handle, or -1 when a fork took it away.
int HeldFd(int handle) {
    if (((handle >> kSlotBits) & kForkMask) != (gForks.load() & kForkMask)) return -1;
    return gHeld[handle & ((1 << kSlotBits) - 1)].load() - 1;
}

void Unlist(int handle) {
    gHeld[handle & ((1 << kSlotBits) - 1)].store(0);
}

struct HeldGuard {
    HeldGuard() { pthread_mutex_lock(&gHeldMutex); }
    ~HeldGuard() { pthread_mutex_unlock(&gHeldMutex); }
    HeldGuard(const HeldGuard&) = delete;
    HeldGuard& operator=(const HeldGuard&) = delete;
};

void BeforeFork() {
    pthread_mutex_lock(&gHeldMutex);
}
void AfterForkParent() {
    pthread_mutex_unlock(&gHeldMutex);
}
void AfterForkChild() {
    for (auto& held : gHeld) {
        const int fd = held.exchange(0) - 1;
        if (fd >= 0) ::close(fd);
    }
    gForks.fetch_add(1);
    pthread_mutex_unlock(&gHeldMutex);
    if (gChildReset != nullptr) gChildReset();
}

// "arp-<ns>-<a.b.c.d>.lock": the namespace and the address; false for
// another name.
bool ParseLockName(const char* name, unsigned long long* ns, uint32_t* addr) {
    unsigned a = 0, b = 0, c = 0, d = 0;
    int end = 0;
    if (std::sscanf(name, "arp-%llu-%u.%u.%u.%u.lock%n", ns, &a, &b, &c, &d, &end) != 5) return false;
    if (name[end] != '\0' || a > 255 || b > 255 || c > 255 || d > 255) return false;
    const unsigned char bytes[4] = {static_cast<unsigned char>(a), static_cast<unsigned char>(b),
                                    static_cast<unsigned char>(c), static_cast<unsigned char>(d)};
    std::memcpy(addr, bytes, 4);
    return true;
}

void WriteRecord(int fd, uint32_t addr) {
    const auto* b = reinterpret_cast<const unsigned char*>(&addr);
    char line[128];
    const int n = std::snprintf(line, sizeof line, "pid=%ld namespace=%llu address=%u.%u.%u.%u since=%lld\n",
                                static_cast<long>(::getpid()), NamespaceId(), b[0], b[1], b[2], b[3],
                                static_cast<long long>(std::time(nullptr)));
    // Without its record a lock still excludes; only a kill then leaves
    // nothing that tells of it.
    if (::ftruncate(fd, 0) == 0 && n > 0) (void)!::pwrite(fd, line, static_cast<size_t>(n), 0);
}

// The record in an open lock file; false when it holds none.
bool ReadRecord(int fd, ether::SteeringRecord* r) {
    char line[128] = {};
    const ssize_t n = ::pread(fd, line, sizeof line - 1, 0);
    if (n <= 0) return false;
    long long pid = 0, since = 0;
    unsigned long long ns = 0;
    if (std::sscanf(line, "pid=%lld namespace=%llu address=%*s since=%lld", &pid, &ns, &since) != 3) {
        // Something is there: a record cut short is still a record.
        return true;
    }
    r->pid = pid;
    r->since = since;
    return true;
}

// An existing lock file opened without following links, or -1 unless it is
// a regular file of this user that nobody else may write to.
int OpenExisting(int dir, const char* name) {
    // Never waiting on an open: a name that is no regular file is refused.
    const int fd = ::openat(dir, name, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat st {};
    if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !OwnPrivate(st))) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Takes the lock if nobody holds it: exclusive to act on the file, shared
// only to look (lookers never see each other as holders).
bool TryLock(int fd, int how = LOCK_EX) {
    int r = -1;
    do {
        r = ::flock(fd, how | LOCK_NB);
    } while (r != 0 && errno == EINTR);
    return r == 0;
}

// Calls fn(dir, name, ns, addr) for every lock file name of the folder.
template <typename Fn>
void ForEachLockFile(Fn&& fn) {
    const int dir = OpenLockDir();
    if (dir < 0) return;
    const int listFd = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
    DIR* list = listFd >= 0 ? ::fdopendir(listFd) : nullptr;
    if (list == nullptr) {
        if (listFd >= 0) ::close(listFd);
        ::close(dir);
        return;
    }
    while (const dirent* e = ::readdir(list)) {
        unsigned long long ns = 0;
        uint32_t addr = 0;
        if (ParseLockName(e->d_name, &ns, &addr)) fn(dir, e->d_name, ns, addr);
    }
    ::closedir(list);
    ::close(dir);
}

}  // namespace

HostLock TakeSteeringLock(uint32_t addr, int* lock) {
    int err = 0;
    const int dir = OpenLockDir(&err);
    if (dir < 0 && ShortOfResources(err)) {
        *lock = err;
        return HostLock::kFailed;
    }
    if (dir < 0) return HostLock::kUnavailable;
    char name[kNameSize];
    LockName(addr, name);
    const HeldGuard guard;
    const int fd = ::openat(dir, name, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && ShortOfResources(errno)) {
        *lock = errno;
        ::close(dir);
        return HostLock::kFailed;
    }
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !OwnPrivate(st)) {
        if (fd >= 0) ::close(fd);
        ::close(dir);
        return HostLock::kUnavailable;
    }
    int r = -1;
    do {
        r = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (r != 0 && errno == EINTR);
    if (r != 0) {
        const bool busy = errno == EWOULDBLOCK;
        ::close(fd);
        ::close(dir);
        return busy ? HostLock::kBusy : HostLock::kUnavailable;
    }
    // The holder before removed the file when it was done; a lock taken on
    // a file that is no longer the one under the name locks nobody out.
    struct stat now {};
    const bool current = ::fstatat(dir, name, &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == st.st_dev &&
                         now.st_ino == st.st_ino;
    ::close(dir);
    // A full table (a thousand locks held at once) frees up as they end.
    const int handle = current ? ListHeld(fd) : -1;
    if (handle < 0) {
        ::close(fd);
        return HostLock::kBusy;
    }
    WriteRecord(fd, addr);
    *lock = handle;
    return HostLock::kTaken;
}

void ReleaseSteeringLock(uint32_t addr, int lock) {
    const HeldGuard guard;
    // A handle from before a fork, in the child: its descriptor was closed
    // there, and the file is the parent's to remove.
    const int fd = HeldFd(lock);
    if (fd < 0) return;
    // The file goes while the lock is still held, so that the folder does
    // not fill with one file per address and namespace ever steered, and
    // its record with it; a waiter that had opened it finds it gone and
    // tries again.
    bool removed = false;
    if (const int dir = OpenLockDir(); dir >= 0) {
        char name[kNameSize];
        LockName(addr, name);
        struct stat mine {};
        struct stat now {};
        if (::fstat(fd, &mine) == 0 && ::fstatat(dir, name, &now, AT_SYMLINK_NOFOLLOW) == 0 &&
            mine.st_dev == now.st_dev && mine.st_ino == now.st_ino)
            removed = ::unlinkat(dir, name, 0) == 0;
        ::close(dir);
    }
    // Where the folder could not be opened (no descriptor left), the file
    // stays, but without a record: nothing was left to clear.
    if (!removed) (void)::ftruncate(fd, 0);
    // Closing the descriptor releases the lock with it.
    Unlist(lock);
    ::close(fd);
}

void WatchForks(void (*childReset)()) {
    static const bool registered = [childReset] {
        gChildReset = childReset;
        return ::pthread_atfork(&BeforeFork, &AfterForkParent, &AfterForkChild) == 0;
    }();
    (void)registered;
}

int SweepSteeringRecords(uint32_t except, const std::function<bool(uint32_t addr)>& clear) {
    const unsigned long long here = NamespaceId();
    int removed = 0;
    ForEachLockFile([&](int dir, const char* name, unsigned long long ns, uint32_t addr) {
        if (ns != here || addr == except) return;
        int fd = -1;
        int handle = -1;
        {
            const HeldGuard guard;
            fd = OpenExisting(dir, name);
            if (fd < 0) return;
            if (!TryLock(fd) || (handle = ListHeld(fd)) < 0) {
                ::close(fd);  // a live holder has it
                return;
            }
        }
        SteeringRecord record;
        struct stat mine {};
        struct stat now {};
        const bool current = ::fstat(fd, &mine) == 0 &&
                             ::fstatat(dir, name, &now, AT_SYMLINK_NOFOLLOW) == 0 &&
                             mine.st_dev == now.st_dev && mine.st_ino == now.st_ino;
        // An empty file is one whose holder has not steered yet (or was
        // killed before it did): it left nothing to clear.
        if (current && ReadRecord(fd, &record) && clear(addr)) {
            ::unlinkat(dir, name, 0);
            ++removed;
        }
        const HeldGuard guard;
        if (HeldFd(handle) == fd) {
            Unlist(handle);
            ::close(fd);
        }
    });
    return removed;
}

void ForEachSteeringRecord(const std::function<void(const SteeringRecord&)>& fn) {
    const unsigned long long here = NamespaceId();
    ForEachLockFile([&](int dir, const char* name, unsigned long long ns, uint32_t addr) {
        const int fd = OpenExisting(dir, name);
        if (fd < 0) return;
        SteeringRecord record;
        record.addr = addr;
        record.ns = ns;
        record.here = ns == here;
        // Tested by taking it shared for a moment: closing gives it back.
        record.live = !TryLock(fd, LOCK_SH);
        const bool has = ReadRecord(fd, &record);
        ::close(fd);
        if (has) fn(record);
    });
}

}  // namespace devcmd::ether
