// Where the Linux serial back-end meets the system by name: the device
// paths that port names lead to, the system's alias file, the file tree
// those are looked up in (another root in tests), and the one ioctl entry
// that tests may replace (serial/posix/test_seams.cpp).
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "serial/aliases.h"
#include "serial/port.h"
#include "serial/posix/backend.h"

namespace devcmd::serial {

namespace posix {

std::atomic<IoctlFn> gIoctlHook{nullptr};
char gTreeRoot[PATH_MAX] = {};

int Ioctl(int fd, unsigned long request, void* arg) {
    const IoctlFn hook = gIoctlHook.load();
    return hook != nullptr ? hook(fd, request, arg) : ::ioctl(fd, request, arg);
}

bool RootedPath(const char* path, char* out, size_t size) {
    const int n = std::snprintf(out, size, "%s%s", gTreeRoot, path);
    return n >= 0 && static_cast<size_t>(n) < size;
}

namespace {

constexpr char kDevDir[] = "/dev/";

struct ComBlock {
    int first;           // first COM number of the block
    const char* prefix;  // device node name without its number
};
constexpr ComBlock kComTable[] = {{1, "ttyS"}, {33, "ttyUSB"}, {65, "ttyACM"}, {97, "ttyAMA"}};
constexpr int kComBlockSize = 32;

// Resolves an alias's target: it must lead, through any symbolic links, to
// a character device under /dev/. The resolved path is what gets opened, so
// that the link cannot be swapped between the check and the open.
bool AliasTargetOk(const char* target, char (&path)[kPathSize]) {
    char resolved[PATH_MAX];
    // realpath refuses a loop of links (ELOOP) and a missing target.
    if (::realpath(target, resolved) == nullptr) return false;
    if (std::strncmp(resolved, kDevDir, sizeof kDevDir - 1) != 0) return false;
    struct stat st {};
    if (::stat(resolved, &st) != 0 || !S_ISCHR(st.st_mode)) return false;
    (void)std::snprintf(path, sizeof path, "%s", resolved);
    return true;
}

}  // namespace

bool ResolvePortPath(const char* name, char (&path)[kPathSize]) {
    const size_t len = strnlen(name, kMaxPortName + 1);
    if (len == 0 || len > kMaxPortName) return false;
    if (const int n = ParseComName(name, len); n != 0) {
        char target[kMaxAliasTarget + 1];
        if (FindAlias(n, target)) return AliasTargetOk(target, path);
        return ComDevicePath(n, path);
    }
    // The name is relative to /dev and must stay there.
    if (std::strstr(name, "..") != nullptr || name[0] == '/') return false;
    (void)std::snprintf(path, sizeof path, "%s%s", kDevDir, name);
    return true;
}

}  // namespace posix

using posix::ComBlock;
using posix::kComBlockSize;
using posix::kComTable;
using posix::kDevDir;
using posix::kPathSize;

bool ComDevicePath(int n, std::span<char> path) {
    if (n < kComFirst || n > kComLast) return false;
    for (const ComBlock& b : kComTable) {
        if (n < b.first || n >= b.first + kComBlockSize) continue;
        char built[kPathSize];
        const int len = std::snprintf(built, sizeof built, "%s%s%d", kDevDir, b.prefix, n - b.first);
        if (len < 0 || static_cast<size_t>(len) >= path.size()) return false;
        std::memcpy(path.data(), built, static_cast<size_t>(len) + 1);
        return true;
    }
    return false;
}

void SystemAliasFile(std::span<char> path) {
    if (path.empty()) return;
    if (!posix::RootedPath("/etc/devcmd/ports", path.data(), path.size())) path[0] = '\0';
}

}  // namespace devcmd::serial
