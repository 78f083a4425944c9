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
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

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
    std::snprintf(name, sizeof name, "arp-%llu-%u.%u.%u.%u.lock", NamespaceId(), b[0], b[1], b[2], b[3]);
}

// The lock folder, created when missing; -1 unless it is a real folder of
// this user that nobody else may write to.
int OpenLockDir() {
    if (::mkdir(kLockDir, 0700) != 0 && errno != EEXIST) return -1;
    const int dir = ::open(kLockDir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0) return -1;
    struct stat st {};
    if (::fstat(dir, &st) != 0 || !S_ISDIR(st.st_mode) || !OwnPrivate(st)) {
        ::close(dir);
        return -1;
    }
    return dir;
}

}  // namespace

HostLock TakeSteeringLock(uint32_t addr, int* lock) {
    const int dir = OpenLockDir();
    if (dir < 0) return HostLock::kUnavailable;
    char name[kNameSize];
    LockName(addr, name);
    const int fd = ::openat(dir, name, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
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
    if (!current) {
        ::close(fd);
        return HostLock::kBusy;
    }
    *lock = fd;
    return HostLock::kTaken;
}

void ReleaseSteeringLock(uint32_t addr, int lock) {
    // The file goes while the lock is still held, so that the folder does
    // not fill with one file per address and namespace ever steered; a
    // waiter that had opened it finds it gone and tries again.
    if (const int dir = OpenLockDir(); dir >= 0) {
        char name[kNameSize];
        LockName(addr, name);
        struct stat mine {};
        struct stat now {};
        if (::fstat(lock, &mine) == 0 && ::fstatat(dir, name, &now, AT_SYMLINK_NOFOLLOW) == 0 &&
            mine.st_dev == now.st_dev && mine.st_ino == now.st_ino)
            ::unlinkat(dir, name, 0);
        ::close(dir);
    }
    // Closing the descriptor releases the lock with it.
    ::close(lock);
}

}  // namespace devcmd::ether
