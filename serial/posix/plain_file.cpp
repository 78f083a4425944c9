// Linux: reading a small plain file (an alias file) without ever waiting on
// something that is no plain file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "serial/port.h"

namespace devcmd::serial {

PlainFile ReadPlainFile(const char* path, std::span<char> buf) {
    using Kind = PlainFile::Kind;
    // Looked at before it is opened: opening a device can have effects of its
    // own (a serial line raises its modem lines), and opening a FIFO waits for
    // a writer.
    struct stat st {};
    if (path == nullptr || path[0] == '\0' || ::stat(path, &st) != 0) return {};
    if (!S_ISREG(st.st_mode)) return {Kind::kNotPlain, 0};
    if (st.st_size < 0 || static_cast<unsigned long long>(st.st_size) > buf.size())
        return {Kind::kTooLarge, 0};
    // What is there by the time of the open may have been swapped in since:
    // the open does not wait, and the open file is looked at again.
    const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return {};
    PlainFile result{Kind::kAbsent, 0};
    if (::fstat(fd, &st) != 0) {
        ::close(fd);
        return result;
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return {Kind::kNotPlain, 0};
    }
    // Read to the end, or one byte past the buffer's room for a file that
    // grew since its size was looked at.
    size_t len = 0;
    char extra = 0;
    for (;;) {
        const bool full = len == buf.size();
        const ssize_t n = full ? ::read(fd, &extra, 1) : ::read(fd, buf.data() + len, buf.size() - len);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        if (n == 0) {
            result = {Kind::kRead, len};
            break;
        }
        if (full) {
            result = {Kind::kTooLarge, 0};
            break;
        }
        len += static_cast<size_t>(n);
    }
    ::close(fd);
    return result;
}

}  // namespace devcmd::serial
