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
// An alias (serial/aliases.h) takes a COMn name out of the table and gives
// it to the alias's target, such as a /dev/serial/by-id/... link; the target
// must resolve to a character device under /dev/.
//
// Any other name is taken as a tty relative to /dev ("ttyUSB0", "pts/7"), so
// that a pseudo-terminal can serve as the port.
//
// Leaving the port as found: PortOpen keeps the termios settings, the RS-485
// configuration (where the driver has one) and the DTR and RTS lines as the
// open left them, and PortClose puts them back, on every way out. Linux
// raises DTR and RTS at every open of a tty whose speed is not B0, and drops
// them at the last close when HUPCL is set; within a line hold (an upload,
// which opens the port per chunk) the closes between the openings keep HUPCL
// off and the lines are left up, so that they stay steady from the first
// opening on, and the hold's end puts HUPCL back.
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

#include <atomic>
#include <climits>
#include <mutex>

#include "core/clock.h"
#include "serial/aliases.h"
#include "serial/port.h"
#include "serial/posix/backend.h"

namespace devcmd::serial {

namespace {

using posix::Ioctl;
using posix::kPathSize;

int FdOf(PortHandle h) {
    return static_cast<int>(reinterpret_cast<uintptr_t>(h) - 1);
}
PortHandle HandleOf(int fd) {
    // A handle is the descriptor plus one (null stays "no port"); it is never
    // dereferenced, so no pointer provenance is lost.
    // NOLINTNEXTLINE(performance-no-int-to-ptr)
    return reinterpret_cast<PortHandle>(static_cast<uintptr_t>(fd) + 1);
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
// `known`: the device that an earlier opening of the same path within the
// hold found there, or null.
int OpenLocked(const char* path, termios2* found, dev_t* rdev, const dev_t* known = nullptr) {
    struct stat before {};
    // Refuse anything that is not a character device before opening it, so
    // that no FIFO, directory or regular file is ever opened as a port. The
    // later openings of a hold's port skip that look (the hold's first
    // opening made it); what they open is closed again at once unless it is
    // the very device the first one checked.
    if (known != nullptr) {
        before.st_mode = S_IFCHR;
        before.st_rdev = *known;
    } else if (::stat(path, &before) != 0 || !S_ISCHR(before.st_mode)) {
        return -1;
    }
    Fd fd(::open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) return -1;
    struct stat after {};
    if (::fstat(fd.get(), &after) != 0 || !S_ISCHR(after.st_mode) || after.st_rdev != before.st_rdev)
        return -1;
    // Only a terminal device answers TCGETS2; a character device that is not
    // a serial line is no port.
    if (Ioctl(fd.get(), TCGETS2, found) != 0) return -1;
    // TIOCEXCL alone does not stop a privileged process from opening the
    // device a second time, so the exclusive lock is what makes the port
    // unshared for every caller.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return -1;
    *rdev = after.st_rdev;
    return fd.release();
}

int64_t RateOf(const termios2& t) {
    return posix::LineRate(t.c_cflag, t.c_ospeed);
}

// What PortOpen found on a port, for PortClose to put back. Kept per open
// descriptor in a fixed table: a handle is the descriptor number, and the
// table is the one place that knows which descriptors are open ports.
struct Found {
    int fd = -1;
    dev_t rdev = 0;
    termios2 tio{};
    bool exclusive = false;  // TIOCEXCL was already set by someone else
    bool haveRs485 = false;  // the driver answered TIOCGRS485
    serial_rs485 rs485{};
    bool rs485Changed = false;
    bool haveModem = false;  // the driver answered TIOCMGET
    int modem = 0;
    bool held = false;  // opened within a line hold, on the hold's port
    // The rate and the bits per character (start and stop bits included)
    // that PortSetLine gave the line; 0 until it did.
    int64_t lineRate = 0;
    int lineBits = 0;
};

constexpr int kMaxOpenPorts = 256;  // ports open at once; one more is refused (90021)
std::mutex gFoundMutex;
Found gFound[kMaxOpenPorts];

// Claims a free entry for fd; false when every entry is taken.
bool ClaimFound(const Found& f) {
    std::lock_guard<std::mutex> lock(gFoundMutex);
    for (Found& e : gFound) {
        if (e.fd < 0) {
            e = f;
            return true;
        }
    }
    return false;
}

// Copies the entry of fd into *out; false when fd is no open port.
bool PeekFound(int fd, Found* out) {
    std::lock_guard<std::mutex> lock(gFoundMutex);
    for (const Found& e : gFound) {
        if (e.fd == fd && fd >= 0) {
            *out = e;
            return true;
        }
    }
    return false;
}

void MarkLine(int fd, int64_t rate, int bits) {
    std::lock_guard<std::mutex> lock(gFoundMutex);
    for (Found& e : gFound) {
        if (e.fd == fd) {
            e.lineRate = rate;
            e.lineBits = bits;
        }
    }
}

void MarkRs485Changed(int fd) {
    std::lock_guard<std::mutex> lock(gFoundMutex);
    for (Found& e : gFound)
        if (e.fd == fd) e.rs485Changed = true;
}

// Takes the entry of fd out of the table.
bool TakeFound(int fd, Found* out) {
    std::lock_guard<std::mutex> lock(gFoundMutex);
    for (Found& e : gFound) {
        if (e.fd == fd && fd >= 0) {
            *out = e;
            e = Found{};
            return true;
        }
    }
    return false;
}

// The line hold of this thread: the port it holds (the first one opened
// within it) and that port's settings before the first opening.
struct Hold {
    int depth = 0;
    bool have = false;
    dev_t rdev = 0;
    termios2 tio{};
    char path[kPathSize] = {};
    // The last name resolved within the hold and its device path, so that
    // the chunks of an upload do not read the alias files again.
    char name[kMaxPortName + 1] = {};
    char resolved[kPathSize] = {};
    // What the held port's driver refused at the first opening (a
    // pseudo-terminal has neither RS-485 nor modem lines): the later
    // openings do not ask again, each question being a system call per chunk
    // that can only be refused once more by the same driver.
    bool noRs485 = false;
    bool noModem = false;
    bool exclusive = false;
    // The line settings that the held port reached and that were read back
    // and checked once: setting the same again on the same driver reaches
    // the same rate, so later openings do not read them back.
    bool haveChecked = false;
    LineSettings checked{};
};
thread_local Hold tHold;

bool SameLine(const LineSettings& a, const LineSettings& b) {
    return a.baudRate == b.baudRate && a.dataBits == b.dataBits && a.parity == b.parity &&
           a.stopBits == b.stopBits;
}

// ResolvePath, once per name within a hold.
bool ResolveHeld(const char* name, char (&path)[kPathSize]) {
    if (tHold.depth == 0) return posix::ResolvePortPath(name, path);
    if (tHold.name[0] != '\0' && std::strncmp(tHold.name, name, sizeof tHold.name) == 0) {
        std::memcpy(path, tHold.resolved, sizeof path);
        return true;
    }
    if (!posix::ResolvePortPath(name, path)) return false;
    (void)std::snprintf(tHold.name, sizeof tHold.name, "%.*s", static_cast<int>(kMaxPortName), name);
    std::memcpy(tHold.resolved, path, sizeof tHold.resolved);
    return true;
}

// How much longer than its line time the output queue may take to drain at
// a close: room for the scheduler and for a USB adapter's own latency.
constexpr int64_t kDrainSlackMs = 100;
constexpr int kDrainStepMs = 2;

// Waits until the driver's output queue is empty, at most the queue's line
// time and kDrainSlackMs; false when it is not empty by then. A port that
// reports no queue counts as drained.
bool DrainOutput(int fd) {
    int queued = 0;
    if (Ioctl(fd, TIOCOUTQ, &queued) != 0 || queued <= 0) return true;
    const int64_t limitMs = PortLineTimeMs(HandleOf(fd), 0) + kDrainSlackMs;
    const int64_t startNs = MonoNowNs();
    for (;;) {
        if (MonoElapsedMs(startNs) >= limitMs) return false;
        SleepMs(kDrainStepMs);
        if (Ioctl(fd, TIOCOUTQ, &queued) != 0 || queued <= 0) return true;
    }
}

// Puts back what PortOpen found and what the library changed: the RS-485
// configuration, the DTR and RTS lines, the termios settings, the exclusive
// flag. Each step on its own, so that one refused step does not keep the
// others from being done.
void Restore(const Found& f) {
    const int fd = f.fd;
    if (f.rs485Changed) {
        serial_rs485 r = f.rs485;
        Ioctl(fd, TIOCSRS485, &r);
    }
    if (f.haveModem) {
        int now = 0;
        if (Ioctl(fd, TIOCMGET, &now) == 0) {
            for (const int bit : {TIOCM_DTR, TIOCM_RTS}) {
                if ((now & bit) == (f.modem & bit)) continue;
                int b = bit;
                Ioctl(fd, (f.modem & bit) != 0 ? TIOCMBIS : TIOCMBIC, &b);
            }
        }
    }
    termios2 t = f.tio;
    // Between the openings of a hold the last close must not drop the lines.
    if (f.held) t.c_cflag &= ~static_cast<tcflag_t>(HUPCL);
    // After what is still in the output queue has gone out at the rate it
    // was written with; a line that does not drain in its own time (a
    // stalled device) has the rest discarded instead, since both the wait of
    // TCSETSW2 and the kernel's own wait at the last close would otherwise
    // be as long as the stall.
    if (DrainOutput(fd)) {
        Ioctl(fd, TCSETSW2, &t);
    } else {
        // TCFLSH takes its selector as the integer argument itself, which
        // the ioctl seam passes on as a pointer-sized value.
        // NOLINTNEXTLINE(performance-no-int-to-ptr)
        Ioctl(fd, TCFLSH, reinterpret_cast<void*>(static_cast<uintptr_t>(TCOFLUSH)));
        Ioctl(fd, TCSETS2, &t);
    }
    if (!f.exclusive) Ioctl(fd, TIOCNXCL, nullptr);
}

}  // namespace

PortHandle PortOpen(const char* name) {
    char path[kPathSize];
    if (name == nullptr || !ResolveHeld(name, path)) return nullptr;
    Found f;
    // Within a hold the held port is opened again without the look before
    // the open; should that opening not find the held device (a node
    // replaced in between), the port is opened as any other.
    const bool again = tHold.depth > 0 && tHold.have && std::strcmp(tHold.path, path) == 0;
    int opened = again ? OpenLocked(path, &f.tio, &f.rdev, &tHold.rdev) : -1;
    if (opened < 0) opened = OpenLocked(path, &f.tio, &f.rdev);
    Fd fd(opened);
    if (fd.get() < 0) return nullptr;
    f.fd = fd.get();
    // A later opening of the hold's port takes what the first one learnt.
    const bool recall = tHold.depth > 0 && tHold.have && tHold.rdev == f.rdev;
    int excl = 0;
    f.exclusive = recall ? tHold.exclusive : Ioctl(fd.get(), TIOCGEXCL, &excl) == 0 && excl != 0;
    // Another program holds the port with TIOCEXCL: it is in use. The
    // kernel keeps other users off such a port but lets a privileged one
    // in; the library stays off it whoever calls. (Its own flag it clears
    // at every close, so the openings of a hold never find it.)
    if (f.exclusive) return nullptr;
    bool first = false;
    if (tHold.depth > 0) {
        if (!tHold.have) {
            first = true;
            tHold.have = true;
            tHold.rdev = f.rdev;
            tHold.tio = f.tio;
            tHold.noRs485 = false;
            tHold.noModem = false;
            tHold.haveChecked = false;
            (void)std::snprintf(tHold.path, sizeof tHold.path, "%s", path);
        }
        f.held = tHold.rdev == f.rdev;
    }
    // Every close within the hold puts the exclusive flag back as the first
    // opening found it, so the later openings find it so again.
    if (f.held && first) tHold.exclusive = f.exclusive;
    f.haveRs485 = !(recall && tHold.noRs485) && Ioctl(fd.get(), TIOCGRS485, &f.rs485) == 0;
    f.haveModem = !(recall && tHold.noModem) && Ioctl(fd.get(), TIOCMGET, &f.modem) == 0;
    if (f.held && first) {
        tHold.noRs485 = !f.haveRs485;
        tHold.noModem = !f.haveModem;
    }
    // Nothing is changed on a port that could not be registered.
    if (!ClaimFound(f)) return nullptr;
    // From here on every way out goes through PortClose or Restore.
    const auto fail = [&] {
        Found mine;
        if (TakeFound(fd.get(), &mine)) Restore(mine);
        return nullptr;
    };
    // Keeps other non-privileged openers out as well, for programs that do
    // not take the lock.
    Ioctl(fd.get(), TIOCEXCL, nullptr);
    // The descriptor stays non-blocking: a write takes what the driver has
    // room for and waits for more only as long as its caller allows
    // (PortWrite), and reads never block anyway, because only bytes reported
    // waiting are read. Of the status flags that F_SETFL changes the port was
    // opened with O_NONBLOCK alone, so setting that one needs no read of
    // them first.
    if (::fcntl(fd.get(), F_SETFL, O_NONBLOCK) != 0) return fail();
    // A port that was closed has no input; what a device sent while nobody
    // held the port (a pseudo-terminal keeps it while its other side stays
    // open) belongs to no exchange.
    // TCFLSH's selector is the integer argument itself (see Restore).
    // NOLINTNEXTLINE(performance-no-int-to-ptr)
    Ioctl(fd.get(), TCFLSH, reinterpret_cast<void*>(static_cast<uintptr_t>(TCIFLUSH)));
    return HandleOf(fd.release());
}

namespace {
thread_local unsigned long tHoldCount = 0;
}  // namespace

unsigned long posix::HoldNumber() {
    return tHold.depth > 0 ? tHoldCount : 0;
}

void PortHoldBegin() {
    if (tHold.depth++ == 0) {
        ++tHoldCount;
        tHold.have = false;
        tHold.name[0] = '\0';
    }
}

void PortHoldEnd() {
    if (tHold.depth == 0 || --tHold.depth > 0) return;
    const bool had = tHold.have;
    tHold.have = false;
    // The closes of the hold kept HUPCL off; where the port had it, it gets
    // it back, so that the next close drops the lines as it did before. This
    // takes one more opening, which leaves the lines as they are (up).
    if (!had || (tHold.tio.c_cflag & HUPCL) == 0) return;
    termios2 now{};
    dev_t rdev = 0;
    Fd fd(OpenLocked(tHold.path, &now, &rdev));
    if (fd.get() < 0 || rdev != tHold.rdev) return;
    int excl = 0;
    const bool exclusive = Ioctl(fd.get(), TIOCGEXCL, &excl) == 0 && excl != 0;
    termios2 t = now;
    t.c_cflag |= HUPCL;
    Ioctl(fd.get(), TCSETS2, &t);
    if (!exclusive) Ioctl(fd.get(), TIOCNXCL, nullptr);
}

bool PortSetLine(PortHandle h, const LineSettings& line) {
    const int fd = FdOf(h);
    // A rate of zero would hang the line up rather than set a speed.
    if (line.baudRate <= 0) return false;
    Found f;
    if (!PeekFound(fd, &f)) return false;
    termios2 t{};
    // Built from scratch: raw input and output, no echo, no signals, no
    // software flow control, no special characters, reads return at once.
    // HUPCL is off with the rest, so closing does not drop the lines.
    t.c_iflag = 0;
    t.c_oflag = 0;
    t.c_lflag = 0;
    // CLOCAL: carrier detect is not watched; no CRTSCTS: CTS is not watched.
    t.c_cflag = CREAD | CLOCAL | (line.dataBits == 7 ? CS7 : CS8);
    if (line.parity != Parity::kNone) t.c_cflag |= PARENB;
    if (line.parity == Parity::kOdd) t.c_cflag |= PARODD;
    if (line.stopBits == 2) t.c_cflag |= CSTOPB;
    // The input rate follows the output rate (CIBAUD left zero).
    t.c_cflag |= posix::RateToCode(line.baudRate);
    t.c_ispeed = static_cast<speed_t>(line.baudRate);
    t.c_ospeed = static_cast<speed_t>(line.baudRate);
    if (Ioctl(fd, TCSETS2, &t) != 0) return false;

    // The kernel reports success when it applied any part of the settings.
    // A driver that cannot reach the rate substitutes one of its own, which
    // is a refusal here. (The character format is not compared: a
    // pseudo-terminal always reports eight bits without parity, having no
    // line to shape.)
    if (!(f.held && tHold.haveChecked && SameLine(tHold.checked, line))) {
        termios2 got{};
        if (Ioctl(fd, TCGETS2, &got) != 0) return false;
        const int64_t want = line.baudRate;
        const int64_t have = RateOf(got);
        // Real UARTs divide a clock, so the rate they reach can differ from
        // the one asked; beyond 5 % the line would not work.
        if (have <= 0 || (have > want ? have - want : want - have) * 20 > want) return false;
        if (f.held) {
            tHold.haveChecked = true;
            tHold.checked = line;
        }
    }

    MarkLine(fd, line.baudRate, posix::CharBits(t.c_cflag));
    // DTR is held off, except within a hold: there every opening raises the
    // lines again (Linux does), so holding DTR off would pulse it at every
    // chunk; left up, it stays steady from the first opening on. A
    // pseudo-terminal has no modem lines at all.
    if (f.haveModem && !f.held) {
        int dtr = TIOCM_DTR;
        Ioctl(fd, TIOCMBIC, &dtr);
    }
    // RTS raised while sending and lowered after the last byte: the driver's
    // RS-485 mode, where it has one (it answered TIOCGRS485). Other ports
    // keep their RTS line as it is; that is no failure of the settings.
    if (f.haveRs485) {
        serial_rs485 want485{};
        want485.flags = SER_RS485_ENABLED | SER_RS485_RTS_ON_SEND;
        serial_rs485 now = f.rs485;
        const bool same =
            (now.flags & (SER_RS485_ENABLED | SER_RS485_RTS_ON_SEND | SER_RS485_RTS_AFTER_SEND)) ==
                (SER_RS485_ENABLED | SER_RS485_RTS_ON_SEND) &&
            now.delay_rts_before_send == 0 && now.delay_rts_after_send == 0;
        if (!same && Ioctl(fd, TIOCSRS485, &want485) == 0) MarkRs485Changed(fd);
    }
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

IoResult PortWrite(PortHandle h, std::span<const uint8_t> data, int waitMs) {
    const int fd = FdOf(h);
    IoResult r;
    size_t done = 0;
    bool waited = false;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN) {
            r.error = errno;
            break;
        }
        // The driver is full. One wait for room at most; a hang-up or an
        // error wakes it too, and the next write tells which.
        if (waited || waitMs <= 0) break;
        waited = true;
        pollfd p{fd, POLLOUT, 0};
        const int ready = ::poll(&p, 1, waitMs);
        if (ready == 0 || (ready < 0 && errno == EINTR)) break;
        if (ready < 0) {
            r.error = errno;
            break;
        }
        if ((p.revents & POLLNVAL) != 0) {
            r.error = EBADF;
            break;
        }
    }
    r.count = static_cast<int32_t>(done);
    return r;
}

int64_t PortLineTimeMs(PortHandle h, size_t bytes) {
    const int fd = FdOf(h);
    // The rate and format that PortSetLine set; a port that was never given
    // its settings is asked for the ones it has.
    Found f;
    int64_t rate = PeekFound(fd, &f) ? f.lineRate : 0;
    int64_t bits = f.lineBits;
    if (rate <= 0) {
        termios2 t{};
        if (Ioctl(fd, TCGETS2, &t) != 0) return 0;
        rate = RateOf(t);
        bits = posix::CharBits(t.c_cflag);
    }
    if (rate <= 0) return 0;
    int queued = 0;
    if (Ioctl(fd, TIOCOUTQ, &queued) != 0 || queued < 0) queued = 0;
    const int64_t total = (static_cast<int64_t>(queued) + static_cast<int64_t>(bytes)) * bits * 1000;
    return (total + rate - 1) / rate;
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
    // A descriptor that PortOpen did not open is not touched.
    Found f;
    if (!TakeFound(fd, &f)) return false;
    Restore(f);
    // The lock goes with the descriptor. EINTR still means closed on Linux.
    return ::close(fd) == 0 || errno == EINTR;
}

}  // namespace devcmd::serial
