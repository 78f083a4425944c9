// Linux: a tty name relative to /dev is followed component by component,
// links included, the way the kernel would follow it on open, and refused
// when a link's target lies outside /dev, when any step reaches /proc, or
// when the path ends in /dev/fd (the process's own descriptors: /dev/fd is
// itself a link into /proc, /dev/stdin and its kin are links through it).
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>

#include "serial/port.h"
#include "serial/port_name.h"
#include "serial/posix/backend.h"

namespace devcmd::serial {

namespace {

constexpr char kDevDir[] = "/dev";
// As the kernel does, a chain of more links than this is no name at all.
constexpr int kMaxLinks = 40;
// Marks the end of a link's target among the components still to follow:
// where the link has been resolved completely.
constexpr char kLinkEnd = '\x01';
// The room of each of the walk's two paths. The walk runs on every port
// open, on the host's thread, so it allocates nothing and keeps its stack
// small; a name whose walk needs more room than this (links whose targets
// add up to more) is refused rather than half followed.
constexpr size_t kWalkRoom = 2048;

// A walk's state: the path resolved so far (no link in it, zero-terminated)
// and the components still to follow, which fill the end of `rest` from
// `restAt` on, so that a link's target is put in front of them in place.
struct Walk {
    char done[kWalkRoom];
    size_t doneLen = 0;
    char rest[kWalkRoom];
    size_t restAt = kWalkRoom;
};

bool Under(const char* path, size_t len, const char* dir) {
    const size_t n = std::strlen(dir);
    return len >= n && std::memcmp(path, dir, n) == 0 && (len == n || path[n] == '/');
}

bool DoneUnder(const Walk& w, const char* dir) {
    return Under(w.done, w.doneLen, dir);
}

// Puts `text` and a separator in front of the components still to follow.
bool PushFront(Walk& w, const char* text, size_t len) {
    if (len + 1 > w.restAt) return false;
    w.rest[--w.restAt] = '/';
    w.restAt -= len;
    std::memmove(w.rest + w.restAt, text, len);
    return true;
}

// Takes the next component off the ones still to follow; false when none
// is left. The component stays valid until the next PushFront().
bool PopFront(Walk& w, const char** part, size_t* len) {
    while (w.restAt < kWalkRoom && w.rest[w.restAt] == '/') ++w.restAt;
    if (w.restAt == kWalkRoom) return false;
    size_t end = w.restAt;
    while (end < kWalkRoom && w.rest[end] != '/') ++end;
    *part = w.rest + w.restAt;
    *len = end - w.restAt;
    w.restAt = end;
    return true;
}

void SetDone(Walk& w, size_t len) {
    w.doneLen = len;
    w.done[len] = '\0';
}

void ToParent(Walk& w) {
    size_t slash = w.doneLen;
    while (slash > 0 && w.done[slash - 1] != '/') --slash;
    // slash is one past the last '/'; the root stays the root.
    SetDone(w, slash <= 1 ? 1 : slash - 1);
}

}  // namespace

namespace {

bool Follow(const char* name);

// The name last found to stay among the devices within the thread's current
// hold: an upload opens its port once per chunk, and the walk (a look at
// every component, links read) would be repeated for the same name each time.
struct Passed {
    unsigned long hold = 0;
    char name[kMaxPortName + 1] = {};
};
thread_local Passed tPassed;

}  // namespace

bool PortNameStaysAmongDevices(const char* name) {
    const unsigned long hold = posix::HoldNumber();
    if (hold != 0 && tPassed.hold == hold && std::strncmp(tPassed.name, name, sizeof tPassed.name) == 0)
        return true;
    if (!Follow(name)) return false;
    if (hold != 0 && std::strlen(name) <= kMaxPortName) {
        tPassed.hold = hold;
        std::memcpy(tPassed.name, name, std::strlen(name) + 1);
    }
    return true;
}

namespace {

bool Follow(const char* name) {
    Walk w;
    if (!PushFront(w, name, std::strlen(name))) return false;
    std::memcpy(w.done, kDevDir, sizeof kDevDir);
    w.doneLen = sizeof kDevDir - 1;
    int links = 0;
    const char* part = nullptr;
    size_t len = 0;
    while (PopFront(w, &part, &len)) {
        if (len == 1 && part[0] == kLinkEnd) {
            // A link, followed to its end, must have led back into /dev.
            if (!DoneUnder(w, kDevDir)) return false;
            continue;
        }
        if (len == 1 && part[0] == '.') continue;
        if (len == 2 && part[0] == '.' && part[1] == '.') {
            ToParent(w);
        } else {
            // The next path: what is resolved so far and this component.
            const size_t parentLen = w.doneLen;
            const bool atRoot = parentLen == 1;
            const size_t nextLen = parentLen + (atRoot ? 0 : 1) + len;
            if (nextLen + 1 > kWalkRoom) return false;
            if (!atRoot) w.done[parentLen] = '/';
            std::memcpy(w.done + nextLen - len, part, len);
            SetDone(w, nextLen);
            struct stat st {};
            // Nothing under this name: nothing to be led to; the open fails.
            if (::lstat(w.done, &st) != 0) return true;
            if (S_ISLNK(st.st_mode)) {
                if (++links > kMaxLinks) return false;
                // The target is read straight in front of the components
                // still to follow, followed by the mark of its end.
                if (w.restAt < 4) return false;
                const size_t room = w.restAt - 3;
                const ssize_t n = ::readlink(w.done, w.rest, room);
                if (n <= 0 || static_cast<size_t>(n) >= room) return false;
                const size_t tlen = static_cast<size_t>(n);
                std::memmove(w.rest + w.restAt - 3 - tlen, w.rest, tlen);
                w.rest[w.restAt - 3] = '/';
                w.rest[w.restAt - 2] = kLinkEnd;
                w.rest[w.restAt - 1] = '/';
                w.restAt -= tlen + 3;
                // Relative to the link's folder, or from the root.
                SetDone(w, parentLen);
                if (w.rest[w.restAt] == '/') SetDone(w, 1);
                continue;
            }
        }
        if (DoneUnder(w, "/proc")) return false;
    }
    return DoneUnder(w, kDevDir) && !DoneUnder(w, "/dev/fd");
}

}  // namespace

}  // namespace devcmd::serial
