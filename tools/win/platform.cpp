// The tool's host system on Windows (tools/platform.h).
#include "tools/platform.h"

// Winsock's headers before windows.h, which would otherwise bring the old
// sockets header.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <cerrno>

namespace devcmd::tool::platform {

namespace {

// The console behind a C stream, or nullptr when the stream goes to a file,
// a pipe or the NUL device (for which _isatty says yes).
HANDLE ConsoleOf(std::FILE* stream) {
    const int fd = _fileno(stream);
    if (fd < 0) return nullptr;
    const auto h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    DWORD mode = 0;
    if (h == INVALID_HANDLE_VALUE || h == nullptr || !GetConsoleMode(h, &mode)) return nullptr;
    return h;
}

// Winsock for one check of the tool's own, given back at its end.
struct Winsock {
    bool ok = false;
    Winsock() {
        WSADATA data;
        ok = WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }
    ~Winsock() {
        if (ok) WSACleanup();
    }
};

}  // namespace

void Init() {
    // Windows raises no signal for a reader that goes away: writes fail.
}

bool IsTerminal(std::FILE* stream) {
    return ConsoleOf(stream) != nullptr;
}

int TerminalColumns(std::FILE* stream) {
    const HANDLE h = ConsoleOf(stream);
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (h == nullptr || !GetConsoleScreenBufferInfo(h, &info)) return 0;
    const int columns = info.srWindow.Right - info.srWindow.Left + 1;
    return columns > 0 ? columns : 0;
}

bool PrepareRedraw(std::FILE* stream) {
    const HANDLE h = ConsoleOf(stream);
    if (h == nullptr) return true;  // a file or a pipe takes the text as it is
    DWORD mode = 0;
    if (!GetConsoleMode(h, &mode)) return false;
    if (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) return true;
    // A console that cannot move the cursor gets no bars rather than a
    // screen of escape sequences.
    return SetConsoleMode(h, mode | ENABLE_PROCESSED_OUTPUT | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

int OpenForRead(const std::string& path, bool /*noWait*/) {
    // The C runtime cannot open a directory; say what it is rather than
    // "Permission denied".
    const DWORD attributes = GetFileAttributesA(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) return -EISDIR;
    const int fd = _open(path.c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
    return fd < 0 ? -errno : fd;
}

void CloseFile(int fd) {
    _close(fd);
}

long ReadSome(int fd, void* buf, size_t size) {
    const unsigned int n = size > 0x7fffffffu ? 0x7fffffffu : static_cast<unsigned int>(size);
    const int got = _read(fd, buf, n);
    return got < 0 ? -errno : got;
}

int LookAt(int fd, FileLook* look) {
    struct _stati64 st {};
    if (_fstati64(fd, &st) != 0) return errno;
    look->regular = (st.st_mode & _S_IFMT) == _S_IFREG;
    look->directory = (st.st_mode & _S_IFMT) == _S_IFDIR;
    look->size = st.st_size;
    // Windows keeps who may read a file in its access list, not in mode
    // bits; the C runtime's bits copy the owner's to everyone.
    look->othersBits = 0;
    look->mode = 0;
    return 0;
}

bool UtcTime(std::time_t t, std::tm* out) {
    return gmtime_s(out, &t) == 0;
}

bool ProcessExists(long long pid) {
    if (pid <= 0 || pid > 0xffffffffLL) return false;
    const HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
    if (h == nullptr) return GetLastError() == ERROR_ACCESS_DENIED;
    DWORD code = 0;
    const bool running = GetExitCodeProcess(h, &code) && code == STILL_ACTIVE;
    CloseHandle(h);
    return running;
}

std::string PortDevicePath(const std::string& /*name*/) {
    // Ports are device names, not files the tool could look at: the library
    // opens them and says what is wrong.
    return {};
}

std::string PortConsole(const std::string& /*name*/) {
    return {};  // a COM port is never the system's console
}

bool IsHardwareUart(const std::string& /*name*/) {
    return true;  // a COM port has a line rate
}

void JudgeAliasTarget(const std::string& /*target*/, std::string* device, std::string* problem) {
    device->clear();
    *problem = "aliases name /dev devices; Windows names its ports COMn itself";
}

bool LocalPortInUse(const char* ip, uint16_t port) {
    if (port == 0) return false;
    const Winsock ws;
    if (!ws.ok) return false;
    const SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (s == INVALID_SOCKET) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, ip[0] ? ip : "0.0.0.0", &a.sin_addr);
    const bool inUse =
        bind(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 && WSAGetLastError() == WSAEADDRINUSE;
    closesocket(s);
    return inUse;
}

bool NoRouteTo(const char* ip, uint16_t port) {
    const Winsock ws;
    if (!ws.ok) return false;
    const SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (s == INVALID_SOCKET) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    const bool parsed = inet_pton(AF_INET, ip, &a.sin_addr) == 1;
    bool none = false;
    if (parsed && connect(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
        const int e = WSAGetLastError();
        none = e == WSAENETUNREACH || e == WSAEHOSTUNREACH;
    }
    closesocket(s);
    return none;
}

bool IsConnectionRefused(int32_t code) {
    // An ICMP port-unreachable comes back to a UDP socket as a reset.
    return code == WSAECONNRESET || code == WSAECONNREFUSED;
}

bool IsNetworkUnreachable(int32_t code) {
    return code == WSAENETUNREACH || code == WSAEHOSTUNREACH;
}

bool IsPermissionDenied(int32_t code) {
    return code == ERROR_ACCESS_DENIED || code == EPERM || code == EACCES;
}

const char* RouteListCommand() {
    return "route print";
}

bool MayChangeArpTable() {
    // The IP Helper's neighbour calls need an elevated process.
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return true;
    TOKEN_ELEVATION elevation{};
    DWORD size = 0;
    const bool told = GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size);
    CloseHandle(token);
    return !told || elevation.TokenIsElevated != 0;
}

}  // namespace devcmd::tool::platform
