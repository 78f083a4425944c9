// Windows: reading a small plain file (an alias file) without ever waiting on
// something that is no plain file (a named pipe, a device).
#include <windows.h>

#include "serial/port.h"

namespace devcmd::serial {

PlainFile ReadPlainFile(const char* path, std::span<char> buf) {
    using Kind = PlainFile::Kind;
    if (path == nullptr || path[0] == '\0') return {};
    // A directory does not open without FILE_FLAG_BACKUP_SEMANTICS.
    const HANDLE h = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return {};
    PlainFile result{Kind::kAbsent, 0};
    LARGE_INTEGER size{};
    if (GetFileType(h) != FILE_TYPE_DISK) {
        result = {Kind::kNotPlain, 0};
    } else if (!GetFileSizeEx(h, &size) || size.QuadPart < 0) {
        result = {Kind::kAbsent, 0};
    } else if (static_cast<unsigned long long>(size.QuadPart) > buf.size()) {
        result = {Kind::kTooLarge, 0};
    } else {
        size_t len = 0;
        for (;;) {
            const bool full = len == buf.size();
            char extra = 0;
            DWORD got = 0;
            const DWORD want = full ? 1 : static_cast<DWORD>(buf.size() - len);
            if (!ReadFile(h, full ? &extra : buf.data() + len, want, &got, nullptr)) break;
            if (got == 0) {
                result = {Kind::kRead, len};
                break;
            }
            if (full) {
                result = {Kind::kTooLarge, 0};
                break;
            }
            len += got;
        }
    }
    CloseHandle(h);
    return result;
}

}  // namespace devcmd::serial
