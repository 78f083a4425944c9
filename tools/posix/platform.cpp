// The tool's host system on Linux (tools/platform.h).
#include "tools/platform.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <limits.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <linux/capability.h>
#include <sys/syscall.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>

#include "tools/route_options.h"

namespace devcmd::tool::platform {

void Init() {
    std::signal(SIGPIPE, SIG_IGN);
}

bool IsTerminal(std::FILE* stream) {
    return isatty(fileno(stream)) == 1;
}

int TerminalColumns(std::FILE* stream) {
    winsize ws{};
    if (ioctl(fileno(stream), TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
    return 0;
}

bool PrepareRedraw(std::FILE* /*stream*/) {
    return true;
}

int OpenForRead(const std::string& path, bool noWait) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | (noWait ? O_NONBLOCK | O_NOCTTY : 0));
    return fd < 0 ? -errno : fd;
}

void CloseFile(int fd) {
    close(fd);
}

long ReadSome(int fd, void* buf, size_t size) {
    ssize_t n;
    do {
        n = read(fd, buf, size);
    } while (n < 0 && errno == EINTR);
    return n < 0 ? -errno : static_cast<long>(n);
}

int LookAt(int fd, FileLook* look) {
    struct stat st {};
    if (fstat(fd, &st) != 0) return errno;
    look->regular = S_ISREG(st.st_mode);
    look->directory = S_ISDIR(st.st_mode);
    look->size = st.st_size;
    look->othersBits = st.st_mode & 077;
    look->mode = st.st_mode & 07777;
    return 0;
}

bool UtcTime(std::time_t t, std::tm* out) {
    return ::gmtime_r(&t, out) != nullptr;
}

bool ProcessExists(long long pid) {
    return pid > 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM);
}

std::string PortDevicePath(const std::string& name) {
    if (name.size() > 3 && name.compare(0, 3, "COM") == 0 &&
        name.find_first_not_of("0123456789", 3) == std::string::npos)
        return ComDeviceOf(name);
    if (name.find("..") != std::string::npos || name[0] == '/') return {};
    return "/dev/" + name;
}

// Why the port's device is a console, or "": it is one of /proc/consoles,
// or /dev/console itself. A port the tool cannot look at is no console here
// (the library then decides).
std::string PortConsole(const std::string& name) {
    const std::string path = PortDevicePath(name);
    struct stat st {};
    if (path.empty() || stat(path.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) return {};
    if (major(st.st_rdev) == 5 && minor(st.st_rdev) == 1)
        return "/dev/console, the device of the consoles in /proc/consoles";
    std::string text;
    if (std::FILE* f = std::fopen("/proc/consoles", "re")) {
        char buf[4096];
        const size_t n = std::fread(buf, 1, sizeof buf, f);
        std::fclose(f);
        text.assign(buf, n);
    }
    const std::string console = ConsoleNamed(text, major(st.st_rdev), minor(st.st_rdev));
    return console.empty() ? console : console + " in /proc/consoles";
}

bool IsHardwareUart(const std::string& name) {
    std::string path = ComDeviceOf(name);
    if (path.empty()) path = "/dev/" + name;
    char real[PATH_MAX];
    if (realpath(path.c_str(), real) == nullptr) return false;
    const char* base = std::strrchr(real, '/');
    base = base ? base + 1 : real;
    // /sys/class/tty/NAME/device exists for ttys with hardware behind them;
    // pseudo-terminals have none (and no entry there at all).
    struct stat st {};
    return stat(("/sys/class/tty/" + std::string(base) + "/device").c_str(), &st) == 0;
}

// What UART_Init will make of an alias's target, as far as the tool can
// tell without opening it: it must lead to a character device under /dev/.
void JudgeAliasTarget(const std::string& target, std::string* device, std::string* problem) {
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path real = fs::canonical(target, ec);
    if (ec) {
        *problem = ec == std::errc::too_many_symbolic_link_levels ? "a loop of symbolic links" : ec.message();
        return;
    }
    *device = real.string();
    if (device->rfind("/dev/", 0) != 0) {
        *problem = "leads out of /dev/";
        return;
    }
    struct stat st {};
    if (::stat(real.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) {
        *problem = "not a character device";
        return;
    }
    // sysfs names the class of most character devices; pseudo-terminals
    // have no entry there, and UART_Init checks every device anyway.
    const std::string sys =
        "/sys/dev/char/" + std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev));
    const fs::path subsystem = fs::read_symlink(sys + "/subsystem", ec);
    if (!ec && subsystem.filename() != "tty")
        *problem = "not a tty (a " + subsystem.filename().string() + " device)";
}

bool LocalPortInUse(const char* ip, uint16_t port) {
    if (port == 0) return false;
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, ip[0] ? ip : "0.0.0.0", &a.sin_addr);
    const bool inUse = bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 && errno == EADDRINUSE;
    close(fd);
    return inUse;
}

// A socket of the tool's own that only connects (nothing is sent) is told
// the network is unreachable.
bool NoRouteTo(const char* ip, uint16_t port) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    const bool parsed = inet_pton(AF_INET, ip, &a.sin_addr) == 1;
    const bool none = parsed && connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 &&
                      (errno == ENETUNREACH || errno == EHOSTUNREACH);
    close(fd);
    return none;
}

bool IsConnectionRefused(int32_t code) {
    return code == ECONNREFUSED;
}

bool IsNetworkUnreachable(int32_t code) {
    return code == ENETUNREACH || code == EHOSTUNREACH;
}

bool IsPermissionDenied(int32_t code) {
    return code == EPERM || code == EACCES;
}

const char* RouteListCommand() {
    return "ip route";
}

bool MayChangeArpTable() {
    __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (syscall(SYS_capget, &hdr, data) != 0) return true;  // cannot tell: say nothing
    return (data[CAP_NET_ADMIN / 32].effective & (1u << (CAP_NET_ADMIN % 32))) != 0;
}

}  // namespace devcmd::tool::platform
