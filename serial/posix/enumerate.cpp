// Linux serial back-end: which COMn ports exist and are free, decided from
// sysfs, /proc and the device nodes' metadata, without opening any device:
// an open of an idle UART raises its DTR and RTS lines (and the close drops
// them again), which resets many boards attached to it.
//
// A port is listed when
//   - its device node (the fixed table's, or an alias's target) is a
//     character device; symbolic links under /dev are followed to find the
//     tty's name;
//   - /sys/class/tty/NAME/device exists and has a driver, so that a virtual
//     terminal or a pseudo-terminal is no port;
//   - where sysfs gives the UART type (/sys/class/tty/NAME/type, serial
//     core ports such as the 8250 driver's ttyS0..31), the type is not 0
//     (PORT_UNKNOWN: the driver found no UART there);
//   - where sysfs gives the device number (/sys/class/tty/NAME/dev), it is
//     the node's;
//   - it is no console (/proc/consoles, /sys/class/tty/console/active);
//   - this process may open it for reading and writing (access(2));
//   - no lock is held on it: /proc/locks lists every flock and POSIX lock
//     (the library's own included), and a UUCP lock file
//     (/run/lock/LCK..NAME, /var/lock/LCK..NAME) of a living process counts
//     as well. An open without a lock, or with only TIOCEXCL, cannot be
//     seen without opening the device.
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "serial/aliases.h"
#include "serial/port.h"
#include "serial/posix/backend.h"

namespace devcmd::serial {

namespace {

using posix::RootedPath;

// Reads a small text file (a sysfs attribute, /proc/consoles) into buf;
// false when it cannot be read.
bool ReadSmall(const char* path, char* buf, size_t size) {
    std::FILE* f = std::fopen(path, "re");
    if (f == nullptr) return false;
    const size_t n = std::fread(buf, 1, size - 1, f);
    (void)std::fclose(f);
    buf[n] = '\0';
    return true;
}

// True when `name` is one of the blank-separated words of `text` (for
// /proc/consoles only the first word of each line counts).
bool HasWord(const char* text, const char* name, bool firstOfLine) {
    const size_t len = std::strlen(name);
    bool lineStart = true;
    for (const char* p = text; *p != '\0';) {
        if (*p == '\n') {
            lineStart = true;
            ++p;
            continue;
        }
        if (*p == ' ' || *p == '\t') {
            lineStart = false;
            ++p;
            continue;
        }
        const char* w = p;
        while (*p != '\0' && *p != ' ' && *p != '\t' && *p != '\n') ++p;
        if ((!firstOfLine || lineStart) && static_cast<size_t>(p - w) == len &&
            std::memcmp(w, name, len) == 0)
            return true;
        lineStart = false;
    }
    return false;
}

// Follows symbolic links from `node` (a rooted path) while they stay under
// the rooted /dev, and writes the last component of the last path there
// into `name`: the tty's name in sysfs. False on a loop or a link that
// cannot be read.
bool TtyNameOf(const char* node, char* name, size_t size) {
    char devDir[PATH_MAX];
    if (!RootedPath("/dev/", devDir, sizeof devDir)) return false;
    const size_t devLen = std::strlen(devDir);
    char cur[PATH_MAX];
    (void)std::snprintf(cur, sizeof cur, "%s", node);
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st {};
        if (::lstat(cur, &st) != 0) return false;
        if (S_ISLNK(st.st_mode)) {
            char link[PATH_MAX];
            const ssize_t n = ::readlink(cur, link, sizeof link - 1);
            if (n <= 0) return false;
            link[n] = '\0';
            char next[PATH_MAX];
            if (link[0] == '/') {
                (void)std::snprintf(next, sizeof next, "%s", link);
            } else {
                const char* slash = std::strrchr(cur, '/');
                const int dirLen = slash != nullptr ? static_cast<int>(slash - cur) : 0;
                const int w = std::snprintf(next, sizeof next, "%.*s/%s", dirLen, cur, link);
                if (w < 0 || static_cast<size_t>(w) >= sizeof next) return false;
            }
            char canon[PATH_MAX];
            // Only the directory part is made canonical, so that the link
            // itself is followed here, one hop at a time.
            char* lastSlash = std::strrchr(next, '/');
            if (lastSlash == nullptr) return false;
            *lastSlash = '\0';
            if (::realpath(next[0] != '\0' ? next : "/", canon) == nullptr) {
                *lastSlash = '/';
                break;
            }
            const int w = std::snprintf(next, sizeof next, "%s/%s", canon, lastSlash + 1);
            if (w < 0 || static_cast<size_t>(w) >= sizeof next) return false;
            // A link out of /dev (in a test tree: to a pseudo-terminal)
            // ends the walk: the name is the last one under /dev.
            if (std::strncmp(next, devDir, devLen) != 0) break;
            (void)std::snprintf(cur, sizeof cur, "%s", next);
            continue;
        }
        break;
    }
    const char* base = std::strrchr(cur, '/');
    base = base != nullptr ? base + 1 : cur;
    const size_t len = std::strlen(base);
    if (len == 0 || len >= size) return false;
    std::memcpy(name, base, len + 1);
    return true;
}

bool IsConsole(const char* name) {
    char path[PATH_MAX];
    char text[4096];
    if (RootedPath("/proc/consoles", path, sizeof path) && ReadSmall(path, text, sizeof text) &&
        HasWord(text, name, true))
        return true;
    if (RootedPath("/sys/class/tty/console/active", path, sizeof path) &&
        ReadSmall(path, text, sizeof text) && HasWord(text, name, false))
        return true;
    return false;
}

// True when /proc/locks lists a lock on the inode (st_dev, st_ino). Its
// lines read "1: FLOCK  ADVISORY  WRITE 1234 00:05:86 0 EOF", the device in
// hexadecimal major:minor.
bool IsLocked(const struct stat& st) {
    char path[PATH_MAX];
    if (!RootedPath("/proc/locks", path, sizeof path)) return false;
    std::FILE* f = std::fopen(path, "re");
    if (f == nullptr) return false;
    bool locked = false;
    char line[512];
    while (!locked && std::fgets(line, sizeof line, f) != nullptr) {
        char* save = nullptr;
        for (char* tok = strtok_r(line, " \t\n", &save); tok != nullptr;
             tok = strtok_r(nullptr, " \t\n", &save)) {
            unsigned maj = 0, min = 0;
            uintmax_t ino = 0;
            char end = 0;
            if (std::sscanf(tok, "%x:%x:%ju%c", &maj, &min, &ino, &end) != 3) continue;
            locked = maj == major(st.st_dev) && min == minor(st.st_dev) && ino == st.st_ino;
            break;
        }
    }
    (void)std::fclose(f);
    return locked;
}

// True when a UUCP-style lock file names a living process. The file holds
// the owner's process number in text (or, from old programs, as a binary
// int); a file whose owner is gone is stale and does not count.
bool HasLockFile(const char* name) {
    for (const char* dir : {"/run/lock/LCK..", "/var/lock/LCK.."}) {
        char rel[PATH_MAX];
        char path[PATH_MAX];
        (void)std::snprintf(rel, sizeof rel, "%s%s", dir, name);
        if (!RootedPath(rel, path, sizeof path)) continue;
        char text[64];
        if (!ReadSmall(path, text, sizeof text)) continue;
        long pid = 0;
        if (std::sscanf(text, "%ld", &pid) != 1) {
            int raw = 0;
            std::memcpy(&raw, text, sizeof raw);
            pid = raw;
        }
        if (pid <= 0) return true;  // no owner to be found: taken as held
        if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM) return true;
    }
    return false;
}

// One port of the survey, with the alias files as PortProbeAll read them
// (nullptr when there was no room for them: then each lookup reads them).
bool PortProbe(int n, const AliasSources* aliases) {
    char dev[kMaxAliasTarget + 1];
    const bool aliased = aliases != nullptr ? FindAlias(*aliases, n, dev) : FindAlias(n, dev);
    if (!aliased && !ComDevicePath(n, dev)) return false;
    char node[PATH_MAX];
    if (!RootedPath(dev, node, sizeof node)) return false;
    struct stat st {};
    if (::stat(node, &st) != 0 || !S_ISCHR(st.st_mode)) return false;
    char name[NAME_MAX + 1];
    if (!TtyNameOf(node, name, sizeof name)) return false;

    char sys[PATH_MAX];
    char attr[PATH_MAX];
    if (!RootedPath("/sys/class/tty/", sys, sizeof sys)) return false;
    const auto attrPath = [&](const char* leaf) {
        const int w = std::snprintf(attr, sizeof attr, "%s%s/%s", sys, name, leaf);
        return w >= 0 && static_cast<size_t>(w) < sizeof attr;
    };
    struct stat sst {};
    if (!attrPath("device/driver") || ::stat(attr, &sst) != 0) return false;
    char text[64];
    if (attrPath("type") && ReadSmall(attr, text, sizeof text)) {
        unsigned type = 0;
        if (std::sscanf(text, "%u", &type) == 1 && type == 0) return false;
    }
    if (attrPath("dev") && ReadSmall(attr, text, sizeof text)) {
        unsigned maj = 0, min = 0;
        if (std::sscanf(text, "%u:%u", &maj, &min) == 2 &&
            (maj != major(st.st_rdev) || min != minor(st.st_rdev)))
            return false;
    }
    if (IsConsole(name)) return false;
    if (::access(node, R_OK | W_OK) != 0) return false;
    return !IsLocked(st) && !HasLockFile(name);
}

}  // namespace

void PortProbeAll(std::span<bool, kComLast + 1> present) {
    // Too large for the stack of a host's thread, and for every thread's
    // static storage: one block for the length of the survey, so that the
    // files are read once and every port sees them as that read left them.
    const std::unique_ptr<AliasSources> aliases(new (std::nothrow) AliasSources);
    if (aliases) LoadAliasSources(aliases.get());
    for (int n = kComFirst; n <= kComLast; ++n) present[n] = PortProbe(n, aliases.get());
}

}  // namespace devcmd::serial
