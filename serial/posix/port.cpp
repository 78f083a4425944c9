// Linux serial back-end: tty devices through termios2, ioctl and poll.
//
// Port names. "COMn" maps to a tty device by one fixed table, so that a name
// keeps meaning the same device node across reboots and ChkSerial and
// UART_Init agree:
//
//   COM1   .. COM32   /dev/ttyS0   .. /dev/ttyS31    (on-board UARTs)
//   COM33  .. COM64   /dev/ttyUSB0 .. /dev/ttyUSB31  (USB serial converters)
//   COM65  .. COM96   /dev/ttyACM0 .. /dev/ttyACM31  (USB CDC-ACM devices)
//   COM97  .. COM128  /dev/ttyAMA0 .. /dev/ttyAMA31  (ARM PrimeCell UARTs)
//   COM129 .. COM255  no device (kept free for later blocks)
//
// Any other name is taken as a tty relative to /dev ("ttyUSB0", "pts/7"), so
// that a pseudo-terminal can serve as the port.
//
// A handle holds the descriptor number plus one, so that descriptor 0 does
// not become the null handle.
//
// This file uses the kernel's termios2 interface (asm/termbits.h) rather than
// glibc's termios.h, because only termios2 carries an arbitrary bit rate; the
// two headers cannot be included together.
#include <asm/termbits.h>
#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "serial/port.h"

namespace devcmd::serial {

namespace {

constexpr char kDevDir[] = "/dev/";
// "/dev/" + the longest accepted name + the terminating zero.
constexpr size_t kPathSize = sizeof kDevDir - 1 + kMaxPortName + 1;

struct ComBlock {
    int first;           // first COM number of the block
    const char* prefix;  // device node name without its number
};
constexpr ComBlock kComTable[] = {{1, "ttyS"}, {33, "ttyUSB"}, {65, "ttyACM"}, {97, "ttyAMA"}};
constexpr int kComBlockSize = 32;

int FdOf(PortHandle h) {
    return static_cast<int>(reinterpret_cast<uintptr_t>(h) - 1);
}
PortHandle HandleOf(int fd) {
    return reinterpret_cast<PortHandle>(static_cast<uintptr_t>(fd) + 1);
}

// Parses "COMn": "COM" in any case, then 1..255 in decimal without a leading
// zero. Returns n, or 0 when the text is not such a name.
int ParseComName(const char* name) {
    if (strncasecmp(name, "COM", 3) != 0) return 0;
    const char* digits = name + 3;
    if (digits[0] < '1' || digits[0] > '9') return 0;
    int n = 0;
    for (const char* p = digits; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9' || p - digits >= 3) return 0;
        n = n * 10 + (*p - '0');
    }
    return n <= kComLast ? n : 0;
}

// Builds the device path for a port name; false when the name is refused.
bool ResolvePath(const char* name, char (&path)[kPathSize]) {
    if (const int n = ParseComName(name); n != 0) return ComDevicePath(n, path);
    const size_t len = strnlen(name, kMaxPortName + 1);
    if (len == 0 || len > kMaxPortName) return false;
    // The name is relative to /dev and must stay there.
    if (std::strstr(name, "..") != nullptr || name[0] == '/') return false;
    std::snprintf(path, sizeof path, "%s%s", kDevDir, name);
    return true;
}

// RAII owner of a descriptor while a port is being opened.
class Fd {
  public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        // Never retry close(): on Linux the descriptor is gone even on EINTR.
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

  private:
    int fd_;
};

// Opens a tty device node for reading and writing without waiting for a
// carrier and without becoming its controlling terminal, checks that it is
// a tty, and takes an exclusive lock on it. Returns the descriptor or -1.
int OpenLocked(const char* path) {
    struct stat before {};
    // Refuse anything that is not a character device before opening it, so
    // that no FIFO, directory or regular file is ever opened as a port.
    if (::stat(path, &before) != 0 || !S_ISCHR(before.st_mode)) return -1;
    Fd fd(::open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) return -1;
    struct stat after {};
    if (::fstat(fd.get(), &after) != 0 || !S_ISCHR(after.st_mode) || after.st_rdev != before.st_rdev)
        return -1;
    // Only a terminal device answers TCGETS2; a character device that is not
    // a serial line is no port.
    termios2 tio{};
    if (::ioctl(fd.get(), TCGETS2, &tio) != 0) return -1;
    // TIOCEXCL alone does not stop a privileged process from opening the
    // device a second time, so the exclusive lock is what makes the port
    // unshared for every caller.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return -1;
    return fd.release();
}

struct RateCode {
    int32_t rate;
    speed_t code;
};
constexpr RateCode kRates[] = {
    {50, B50},           {75, B75},           {110, B110},         {134, B134},         {150, B150},
    {200, B200},         {300, B300},         {600, B600},         {1200, B1200},       {1800, B1800},
    {2400, B2400},       {4800, B4800},       {9600, B9600},       {19200, B19200},     {38400, B38400},
    {57600, B57600},     {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000},
    {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000}, {3500000, B3500000}, {4000000, B4000000},
};

speed_t RateToCode(int32_t rate) {
    for (const RateCode& r : kRates)
        if (r.rate == rate) return r.code;
    return BOTHER;
}

int64_t RateOf(const termios2& t) {
    const speed_t code = t.c_cflag & CBAUD;
    if (code == BOTHER) return t.c_ospeed;
    for (const RateCode& r : kRates)
        if (r.code == code) return r.rate;
    return t.c_ospeed;
}

}  // namespace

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

PortHandle PortOpen(const char* name) {
    char path[kPathSize];
    if (name == nullptr || !ResolvePath(name, path)) return nullptr;
    Fd fd(OpenLocked(path));
    if (fd.get() < 0) return nullptr;
    // Keeps other non-privileged openers out as well, for programs that do
    // not take the lock.
    ::ioctl(fd.get(), TIOCEXCL);
    // Writes block until the driver has taken the whole block; reads never
    // block anyway, because only bytes reported waiting are read. Of the
    // status flags that F_SETFL changes the port was opened with
    // O_NONBLOCK alone, so clearing them all needs no read of them first.
    if (::fcntl(fd.get(), F_SETFL, 0) != 0) return nullptr;
    // A port that was closed has no input; what a device sent while nobody
    // held the port (a pseudo-terminal keeps it while its other side stays
    // open) belongs to no exchange.
    ::ioctl(fd.get(), TCFLSH, TCIFLUSH);
    return HandleOf(fd.release());
}

bool PortProbe(int n) {
    char path[kPathSize];
    if (!ComDevicePath(n, path)) return false;
    const int fd = OpenLocked(path);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

bool PortSetLine(PortHandle h, const LineSettings& line) {
    const int fd = FdOf(h);
    // A rate of zero would hang the line up rather than set a speed.
    if (line.baudRate <= 0) return false;
    termios2 t{};
    // Built from scratch: raw input and output, no echo, no signals, no
    // software flow control, no special characters, reads return at once.
    t.c_iflag = 0;
    t.c_oflag = 0;
    t.c_lflag = 0;
    // CLOCAL: carrier detect is not watched; no CRTSCTS: CTS is not watched.
    t.c_cflag = CREAD | CLOCAL | (line.dataBits == 7 ? CS7 : CS8);
    if (line.parity != Parity::kNone) t.c_cflag |= PARENB;
    if (line.parity == Parity::kOdd) t.c_cflag |= PARODD;
    if (line.stopBits == 2) t.c_cflag |= CSTOPB;
    // The input rate follows the output rate (CIBAUD left zero).
    t.c_cflag |= RateToCode(line.baudRate);
    t.c_ispeed = static_cast<speed_t>(line.baudRate);
    t.c_ospeed = static_cast<speed_t>(line.baudRate);
    if (::ioctl(fd, TCSETS2, &t) != 0) return false;

    // The kernel reports success when it applied any part of the settings.
    // A driver that cannot reach the rate substitutes one of its own, which
    // is a refusal here. (The character format is not compared: a
    // pseudo-terminal always reports eight bits without parity, having no
    // line to shape.)
    termios2 got{};
    if (::ioctl(fd, TCGETS2, &got) != 0) return false;
    const int64_t want = line.baudRate;
    const int64_t have = RateOf(got);
    // Real UARTs divide a clock, so the rate they reach can differ from the
    // one asked; beyond 5 % the line would not work.
    if (have <= 0 || (have > want ? have - want : want - have) * 20 > want) return false;

    // DTR is held off. A pseudo-terminal has no modem lines and refuses this
    // call; that is no failure of the settings.
    int dtr = TIOCM_DTR;
    ::ioctl(fd, TIOCMBIC, &dtr);
    // RTS raised while sending and lowered after the last byte: the driver's
    // RS-485 mode, where it has one. Other ports keep their RTS line as it
    // is; that is no failure either.
    serial_rs485 rs485{};
    rs485.flags = SER_RS485_ENABLED | SER_RS485_RTS_ON_SEND;
    ::ioctl(fd, TIOCSRS485, &rs485);
    return true;
}

uint32_t PortQueued(PortHandle h) {
    int n = 0;
    if (::ioctl(FdOf(h), FIONREAD, &n) != 0 || n < 0) return 0;
    return static_cast<uint32_t>(n);
}

IoResult PortRead(PortHandle h, std::span<uint8_t> buf) {
    for (;;) {
        const ssize_t n = ::read(FdOf(h), buf.data(), buf.size());
        if (n >= 0) return {static_cast<int32_t>(n), 0};
        if (errno == EINTR) continue;
        if (errno == EAGAIN) return {0, 0};
        return {0, errno};
    }
}

IoResult PortWrite(PortHandle h, std::span<const uint8_t> data) {
    IoResult r;
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(FdOf(h), data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            r.error = errno;
            break;
        }
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    r.count = static_cast<int32_t>(done);
    return r;
}

WaitResult PortWaitReadable(PortHandle h, int timeoutMs) {
    pollfd p{FdOf(h), POLLIN, 0};
    const int n = ::poll(&p, 1, timeoutMs < 0 ? 0 : timeoutMs);
    if (n == 0) return WaitResult::kTimeout;
    // An interrupted wait is a short one; the caller measures its own time.
    if (n < 0) return errno == EINTR ? WaitResult::kTimeout : WaitResult::kBroken;
    // A hung-up line may still hold bytes that arrived before the hang-up;
    // once they are taken it can only report the hang-up again.
    if ((p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0 && PortQueued(h) == 0) return WaitResult::kBroken;
    if ((p.revents & POLLIN) != 0) return WaitResult::kReadable;
    return WaitResult::kBroken;
}

bool PortClose(PortHandle h) {
    const int fd = FdOf(h);
    // The exclusive flag stays on the tty after this descriptor is gone
    // while anything else holds the device open (the other side of a
    // pseudo-terminal does); clear it so that the next open is not refused.
    ::ioctl(fd, TIOCNXCL);
    // The lock goes with the descriptor. EINTR still means closed on Linux.
    return ::close(fd) == 0 || errno == EINTR;
}

}  // namespace devcmd::serial
