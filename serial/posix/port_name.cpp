// Linux: a tty name relative to /dev is followed component by component,
// links included, the way the kernel would follow it on open, and refused
// when a link's target lies outside /dev, when any step reaches /proc, or
// when the path ends in /dev/fd (the process's own descriptors: /dev/fd is
// itself a link into /proc, /dev/stdin and its kin are links through it).
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <deque>
#include <string>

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
constexpr char kLinkEnd[] = "\x01";

bool Under(const std::string& path, const std::string& dir) {
    return path == dir ||
           (path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 && path[dir.size()] == '/');
}

void PushFront(std::deque<std::string>& rest, const std::string& text) {
    std::deque<std::string> parts;
    size_t start = 0;
    while (start <= text.size()) {
        const size_t end = text.find('/', start);
        const size_t stop = end == std::string::npos ? text.size() : end;
        if (stop > start) parts.push_back(text.substr(start, stop - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    rest.insert(rest.begin(), parts.begin(), parts.end());
}

std::string Parent(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == 0 || slash == std::string::npos ? std::string("/") : path.substr(0, slash);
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
    std::deque<std::string> rest;
    PushFront(rest, name);
    std::string done = kDevDir;  // resolved so far, holds no link
    int links = 0;
    while (!rest.empty()) {
        const std::string part = rest.front();
        rest.pop_front();
        if (part == kLinkEnd) {
            // A link, followed to its end, must have led back into /dev.
            if (!Under(done, kDevDir)) return false;
            continue;
        }
        if (part == ".") continue;
        if (part == "..") {
            done = Parent(done);
        } else {
            const std::string next = (done == "/" ? std::string() : done).append("/").append(part);
            struct stat st {};
            // Nothing under this name: nothing to be led to; the open fails.
            if (::lstat(next.c_str(), &st) != 0) return true;
            if (S_ISLNK(st.st_mode)) {
                if (++links > kMaxLinks) return false;
                char target[PATH_MAX];
                const ssize_t n = ::readlink(next.c_str(), target, sizeof target - 1);
                if (n <= 0) return false;
                target[n] = '\0';
                rest.push_front(kLinkEnd);
                PushFront(rest, target);
                if (target[0] == '/') done.assign(1, '/');
                continue;
            }
            done = next;
        }
        if (Under(done, "/proc")) return false;
    }
    return Under(done, kDevDir) && !Under(done, "/dev/fd");
}

}  // namespace

}  // namespace devcmd::serial
