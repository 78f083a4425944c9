#include "tools/access_id.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "tools/parse.h"
#include "tools/platform.h"
#include "tools/report.h"

namespace devcmd::tool {

namespace {

// The number in FILE, with the checks that keep it private. Returns 0 or
// the exit status of the failure.
int ReadAccessIdFile(const std::string& path, uint32_t* id, std::string* why) {
    const std::string head = "--access-id-file " + path + ": ";
    // Not blocking: a FIFO or a device named by mistake is refused by the
    // look below, not waited on.
    const int fd = platform::OpenForRead(path, true);
    if (fd == -EISDIR) {
        *why = head + "not a regular file; put the Access ID alone in a file of its own";
        return kExitUsage;
    }
    if (fd < 0) {
        const int err = -fd;
        *why = head + std::strerror(err);
        return err == ENOENT || err == ENOTDIR || err == ENAMETOOLONG || err == ELOOP ? kExitUsage
                                                                                      : kExitLocal;
    }
    struct Closer {
        int fd;
        ~Closer() { platform::CloseFile(fd); }
    } closer{fd};
    platform::FileLook st;
    if (const int err = platform::LookAt(fd, &st); err != 0) {
        *why = head + std::strerror(err);
        return kExitLocal;
    }
    if (!st.regular) {
        *why = head + "not a regular file; put the Access ID alone in a file of its own";
        return kExitUsage;
    }
    if (st.othersBits != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", st.mode);
        *why = head + "other users may read it (mode " + mode + "); run chmod 600 " + path;
        return kExitUsage;
    }
    char buf[256];
    const long n = platform::ReadSome(fd, buf, sizeof buf);
    if (n < 0) {
        *why = head + std::strerror(static_cast<int>(-n));
        return kExitLocal;
    }
    auto v = ParseU32(std::string_view(buf, static_cast<size_t>(n)));
    if (!v || n == static_cast<long>(sizeof buf)) {
        // What the file holds stays out of the message (see below).
        *why = head + "does not hold one Access ID (0x12345678 or decimal, 32 bits)";
        return kExitUsage;
    }
    *id = *v;
    return 0;
}

}  // namespace

int ChooseAccessId(const std::string& option, const std::string& file, const char* env, AccessIdChoice* out,
                   std::string* why) {
    *out = {};
    if (!option.empty() && !file.empty()) {
        *why = "--access-id and --access-id-file: give the Access ID once";
        return kExitUsage;
    }
    std::string reason;
    if (!option.empty()) {
        auto v = ParseU32(option, &reason);
        if (!v) {
            *why = "--access-id: " + reason;
            return kExitUsage;
        }
        *out = {true, *v, "--access-id"};
        return 0;
    }
    if (!file.empty()) {
        uint32_t id = 0;
        if (const int status = ReadAccessIdFile(file, &id, why); status != 0) return status;
        *out = {true, id, "--access-id-file " + file};
        return 0;
    }
    if (env != nullptr && *env != '\0') {
        auto v = ParseU32(env, &reason);
        if (!v) {
            // The value itself stays out of the message: it may be most of a
            // real Access ID with a typing slip.
            *why = std::string(kAccessIdEnv) + ": not an Access ID (0x12345678 or decimal, 32 bits)";
            return kExitUsage;
        }
        *out = {true, *v, kAccessIdEnv};
    }
    return 0;
}

}  // namespace devcmd::tool
