// The driver tier's test program: runs inside a QEMU guest booted on
// Debian's kernel, as root, and drives the library through its exported
// functions only, over two real serial drivers:
//
//   COM2  = /dev/ttyS1    the 8250 driver (a 16550A)
//   COM33 = /dev/ttyUSB0  the ftdi_sio driver (QEMU's FTDI USB adapter)
//
// Behind each port the host runs `devcmd sim --serial-socket` with a store
// directory; the host compares the uploaded images byte for byte with the
// files given here and reads QEMU's trace of the lines (tests/drivers/run).
//
//   devcmd-driver-guest IMAGE_DIR
//
// Every check prints "PASS name" or "FAIL name: why"; the last line counts
// them. Phases that the host reads in QEMU's trace are bracketed by marks:
// a "MARK n name" line here and a write of (n << 2) | 2 to I/O port 0x92
// (bit 1 keeps the A20 gate as it is; the other bits mean nothing to the
// machine), which QEMU's trace shows as "port92_write" in the same stream
// as the serial lines' own events.
#include <fcntl.h>
#include <linux/serial.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>
// termios2 without glibc's termios.h, which cannot go with it.
#include <asm/termbits.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "devcmd.h"

namespace {

int gPassed = 0;
int gFailed = 0;

void Check(bool ok, const std::string& name, const std::string& why = "") {
    if (ok) {
        ++gPassed;
        std::printf("PASS %s\n", name.c_str());
    } else {
        ++gFailed;
        std::printf("FAIL %s: %s\n", name.c_str(), why.c_str());
    }
    std::fflush(stdout);
}

void Mark(int n, const std::string& name) {
    std::printf("MARK %d %s\n", n, name.c_str());
    std::fflush(stdout);
    const int fd = ::open("/dev/port", O_WRONLY | O_CLOEXEC);
    if (fd < 0) return;
    const unsigned char v = static_cast<unsigned char>((n << 2) | 2);
    [[maybe_unused]] ssize_t w = ::pwrite(fd, &v, 1, 0x92);
    ::close(fd);
}

struct Port {
    const char* com;  // the name given to the library
    const char* dev;  // its device node
    const char* tag;  // for the check names and the image files
    bool rs485;       // the driver answers TIOCGRS485
    int32_t badBaud;  // a rate the driver cannot reach
    // Rates the driver reaches (the last one outside the table of standard
    // rates, so set as an arbitrary one) and more that it cannot.
    int32_t good[3];
    int32_t bad[2];
};

// A 16550 divides 1.8432 MHz by 16: 115200 is its top, and Linux clamps a
// higher rate to it. QEMU's FTDI adapter is an FT232B (3 MHz base, divisors
// of eighths), which Linux refuses above 3000000 by falling back to 9600.
constexpr Port kPorts[] = {
    {"COM2", "/dev/ttyS1", "8250", true, 250000, {9600, 115200, 28800}, {230400, 921600}},
    {"COM33", "/dev/ttyUSB0", "ftdi", false, 4000000, {115200, 3000000, 250000}, {3100000, 3500000}},
};

constexpr uint32_t kCmdVcid = 0x1234;
constexpr uint32_t kFirmVcid = 0xcd20;
constexpr uint8_t kRemote[8] = {1, 2, 3, 4, 5, 6, 7, 8};

SerialParam Line(const Port& p, int32_t baud = 115200) {
    SerialParam s{};
    std::snprintf(s.port, sizeof s.port, "%s", p.com);
    s.baudRate = baud;
    s.byteSize = 8;
    std::snprintf(s.parity, sizeof s.parity, "NO");
    std::snprintf(s.stopBits, sizeof s.stopBits, "ONE");
    return s;
}

std::string Err() {
    const char* e = GetErr();
    return e != nullptr ? e : "";
}

int Command(const Port& p, bool relayed, int32_t baud = 115200) {
    unsigned char body[4] = {1, 2, 3, 4};
    unsigned char resp[3000] = {};
    CmdReq req{};
    req.vcid = kCmdVcid;
    req.cmd = body;
    req.cmdLen = sizeof body;
    req.resp = resp;
    req.respLen = sizeof resp;
    req.retry = 1;
    req.timeout = 2000;
    SerialParam s = Line(p, baud);
    if (!relayed) return CmdSerial(&req, &s);
    RemoteAddr r{};
    std::memcpy(r.addr, kRemote, sizeof r.addr);
    return RemoteSerial(&req, &s, &r);
}

std::vector<unsigned char> ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

int Upload(const Port& p, bool relayed, const std::string& imageDir) {
    std::vector<unsigned char> image =
        ReadFile(imageDir + "/" + p.tag + (relayed ? "-remote" : "-direct") + ".bin");
    if (image.empty()) return -1;
    unsigned char resp[3000] = {};
    CmdReq req{};
    req.vcid = kFirmVcid;
    req.cmd = image.data();
    req.cmdLen = static_cast<int32_t>(image.size());
    req.resp = resp;
    req.respLen = sizeof resp;
    req.retry = 1;
    req.timeout = 2000;
    SerialParam s = Line(p);
    if (!relayed) return FirmUpSerial(&req, &s);
    RemoteAddr r{};
    std::memcpy(r.addr, kRemote, sizeof r.addr);
    return RemoteFirmUpSerial(&req, &s, &r);
}

// What a port looks like from a descriptor that another program holds open:
// its termios, its DTR and RTS lines, its RS-485 configuration and whether
// it is exclusive.
struct State {
    termios2 tio{};
    int modem = -1;
    int rs485Rc = -1;
    serial_rs485 rs485{};
    int excl = -1;
};

State Look(int fd) {
    State s;
    ::ioctl(fd, TCGETS2, &s.tio);
    int m = 0;
    if (::ioctl(fd, TIOCMGET, &m) == 0) s.modem = m & (TIOCM_DTR | TIOCM_RTS);
    s.rs485Rc = ::ioctl(fd, TIOCGRS485, &s.rs485);
    ::ioctl(fd, TIOCGEXCL, &s.excl);
    return s;
}

std::string Describe(const State& s) {
    char buf[256];
    std::snprintf(buf, sizeof buf,
                  "cflag %o iflag %o oflag %o lflag %o speed %u/%u modem %x rs485 %d/%x excl %d",
                  s.tio.c_cflag, s.tio.c_iflag, s.tio.c_oflag, s.tio.c_lflag, s.tio.c_ispeed, s.tio.c_ospeed,
                  s.modem, s.rs485Rc, s.rs485.flags, s.excl);
    return buf;
}

bool Same(const State& a, const State& b) {
    return std::memcmp(&a.tio, &b.tio, sizeof a.tio) == 0 && a.modem == b.modem && a.rs485Rc == b.rs485Rc &&
           std::memcmp(&a.rs485, &b.rs485, sizeof a.rs485) == 0 && a.excl == b.excl;
}

// Opens the port as another program would and gives it settings that the
// library's own are not: 9600 bits per second, 7 data bits, even parity,
// two stop bits, HUPCL, a canonical-looking input mode; DTR off, RTS on.
int OpenMonitor(const Port& p) {
    const int fd = ::open(p.dev, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    termios2 t{};
    ::ioctl(fd, TCGETS2, &t);
    t.c_cflag = B9600 | CS7 | PARENB | CSTOPB | CREAD | CLOCAL | HUPCL;
    t.c_iflag = IGNBRK | IGNPAR;
    t.c_oflag = 0;
    t.c_lflag = 0;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 5;
    ::ioctl(fd, TCSETS2, &t);
    int dtr = TIOCM_DTR;
    int rts = TIOCM_RTS;
    ::ioctl(fd, TIOCMBIC, &dtr);
    ::ioctl(fd, TIOCMBIS, &rts);
    return fd;
}

// Every operation through the library, with the port's state read back from
// the monitor's descriptor after each one.
void StateKept(const Port& p, const std::string& imageDir) {
    const std::string t = p.tag;
    const int mon = OpenMonitor(p);
    Check(mon >= 0, t + " monitor open", std::strerror(errno));
    if (mon < 0) return;
    const State set = Look(mon);
    Check(set.modem == TIOCM_RTS, t + " monitor lines DTR off RTS on", Describe(set));
    Check((set.rs485Rc == 0) == p.rs485, t + " RS-485 answered as the driver has it", Describe(set));
    // Linux raises DTR and RTS at every open, whoever opens the port; that
    // is the most any program can give back.
    const int bare = ::open(p.dev, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (bare >= 0) ::close(bare);
    const State before = Look(mon);
    Check(before.modem == (TIOCM_DTR | TIOCM_RTS), t + " any open raises DTR and RTS", Describe(before));
    const auto kept = [&](const std::string& what) {
        const State after = Look(mon);
        Check(Same(before, after), t + " state kept after " + what,
              "before " + Describe(before) + " after " + Describe(after));
    };
    int rc = Command(p, false);
    Check(rc == 0, t + " CmdSerial", std::to_string(rc) + " " + Err());
    kept("CmdSerial");
    rc = Command(p, true);
    Check(rc == 0, t + " RemoteSerial", std::to_string(rc) + " " + Err());
    kept("RemoteSerial");
    rc = Upload(p, false, imageDir);
    Check(rc == 0, t + " FirmUpSerial", std::to_string(rc) + " " + Err());
    kept("FirmUpSerial");
    rc = Upload(p, true, imageDir);
    Check(rc == 0, t + " RemoteFirmUpSerial", std::to_string(rc) + " " + Err());
    kept("RemoteFirmUpSerial");

    // A rate the driver cannot reach is refused, not run at another rate.
    void* h = UART_Init(p.com);
    Check(h != nullptr, t + " UART_Init", Err());
    if (h != nullptr) {
        const int ok = UART_InitDev(p.badBaud, 8, "NO", "ONE", h);
        Check(ok == 0 && Err() == "UART InitDev SetCommState Error",
              t + " UART_InitDev " + std::to_string(p.badBaud) + " refused",
              std::to_string(ok) + " " + Err());
        Check(UART_Close(h) == 1, t + " UART_Close after the refusal", Err());
    }
    rc = Command(p, false, p.badBaud);
    Check(rc == 90035, t + " CmdSerial at " + std::to_string(p.badBaud) + " gives 90035",
          std::to_string(rc) + " " + Err());
    kept("the refused rate");
    for (const int32_t rate : p.good) {
        rc = Command(p, false, rate);
        Check(rc == 0, t + " CmdSerial at " + std::to_string(rate), std::to_string(rc) + " " + Err());
    }
    for (const int32_t rate : p.bad) {
        rc = Command(p, false, rate);
        Check(rc == 90035, t + " CmdSerial at " + std::to_string(rate) + " gives 90035",
              std::to_string(rc) + " " + Err());
    }
    kept("commands at several rates");
    ::close(mon);
}

// Runs `fn` in a child process as user `uid` (0: root) and returns its exit
// status.
template <typename Fn>
int AsUser(uid_t uid, Fn fn) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (uid != 0 && (::setgid(uid) != 0 || ::setuid(uid) != 0)) ::_exit(99);
        ::_exit(fn());
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 98;
}

// 0: UART_Init refused the port with 90021's message; 1: it opened it.
int TryOpen(const Port& p) {
    void* h = UART_Init(p.com);
    if (h == nullptr) return Err() == std::string(p.com) + " is not Available\n" ? 0 : 2;
    UART_Close(h);
    return 1;
}

void Exclusion(const Port& p) {
    const std::string t = p.tag;
    // The library holds the port: nobody else gets it, root included.
    void* h = UART_Init(p.com);
    Check(h != nullptr, t + " held by the library", Err());
    if (h != nullptr) {
        Check(AsUser(1000, [&] { return TryOpen(p); }) == 0,
              t + " user 1000 kept off a port the library holds");
        Check(AsUser(0, [&] { return TryOpen(p); }) == 0, t + " root kept off a port the library holds");
        UART_Close(h);
    }
    // Another program holds it with TIOCEXCL only (no lock), and settings of
    // its own, which the refused openings leave alone. Root's opening,
    // refused only once the library sees the flag, has raised DTR and RTS
    // by then, as any open does (shown here by a plain one first).
    const int fd = OpenMonitor(p);
    Check(fd >= 0 && ::ioctl(fd, TIOCEXCL) == 0, t + " held by another program with TIOCEXCL");
    if (fd >= 0) {
        const int bare = ::open(p.dev, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (bare >= 0) ::close(bare);
        const State before = Look(fd);
        Check(AsUser(1000, [&] { return TryOpen(p); }) == 0,
              t + " user 1000 kept off a port another program holds");
        Check(AsUser(0, [&] { return TryOpen(p); }) == 0, t + " root kept off a port another program holds");
        const State after = Look(fd);
        Check(Same(before, after), t + " the holder's port unchanged by the refused openings",
              "before " + Describe(before) + " after " + Describe(after));
        ::close(fd);
    }
    Check(AsUser(1000, [&] { return TryOpen(p); }) == 1, t + " user 1000 opens the port once it is free");
}

// ChkSerial on the real sysfs, with inotify on every tty node that it could
// open.
void Listing() {
    const int in = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    for (const char* dev : {"/dev/ttyS0", "/dev/ttyS1", "/dev/ttyS2", "/dev/ttyS3", "/dev/ttyUSB0"})
        ::inotify_add_watch(in, dev, IN_OPEN);
    char list[255 * 7] = {};
    const int n = ChkSerial(list);
    std::set<std::string> names;
    for (int i = 0; i < n && i < 255; ++i) names.insert(list + i * 7);
    std::string got;
    for (const std::string& s : names) got += s + " ";
    Check(n == 2 && names == std::set<std::string>{"COM2", "COM33"},
          "ChkSerial lists ttyS1 and ttyUSB0 only (not the console ttyS0, not the empty ttyS2 and ttyS3)",
          got);
    char ev[4096];
    const ssize_t r = ::read(in, ev, sizeof ev);
    Check(r < 0 && errno == EAGAIN, "ChkSerial opens no tty device", "inotify saw an open");
    ::close(in);
}

// Runs the tool with `args`; its exit status, standard error in *err and
// whether it opened the console.
int Tool(const std::string& args, std::string* err, bool* opened) {
    const int in = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ::inotify_add_watch(in, "/dev/ttyS0", IN_OPEN);
    const int rc = std::system(("/bin/devcmd " + args + " 2>/tmp/tool.err").c_str());
    std::vector<unsigned char> text = ReadFile("/tmp/tool.err");
    err->assign(text.begin(), text.end());
    char ev[4096];
    *opened = ::read(in, ev, sizeof ev) > 0;
    ::close(in);
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// The tool refuses the console (COM1 here); --console-ok insists.
void ToolConsole() {
    // Every way of naming the console, a link to it included; an upload too.
    ::symlink("/dev/ttyS0", "/dev/my-console-link");
    const char* forms[] = {"cmd --serial COM1",
                           "cmd --serial ttyS0",
                           "cmd --serial /dev/ttyS0",
                           "cmd --serial console",
                           "cmd --serial /dev/my-console-link",
                           "firmup /images/8250-remote.bin --vcid 0xcd20 --serial COM1"};
    for (const char* form : forms) {
        std::string err;
        bool opened = true;
        const bool upload = std::strncmp(form, "firmup", 6) == 0;
        const int rc =
            Tool(std::string(form) + (upload ? "" : " --vcid 0x1234 --data 01020304"), &err, &opened);
        Check(rc == 2 && err.find("is the system console") != std::string::npos &&
                  err.find("/proc/consoles") != std::string::npos &&
                  err.find("--console-ok") != std::string::npos,
              std::string("devcmd ") + form +
                  " refuses the console (exit 2, names /proc/consoles and --console-ok)",
              std::to_string(rc) + " " + err);
        Check(!opened, std::string("devcmd ") + form + " does not open the console");
    }
    ::unlink("/dev/my-console-link");
}

void ToolConsoleOk() {
    std::string err;
    bool opened = false;
    const int rc = Tool("cmd --serial COM1 --console-ok --retry 0 --timeout 50 --vcid 0x1234 --data 01020304",
                        &err, &opened);
    Check(rc == 1 && opened,
          "devcmd cmd --serial COM1 --console-ok uses the console (no answer there: exit 1)",
          std::to_string(rc) + " " + err);
}

}  // namespace

int main(int argc, char** argv) {
    const std::string imageDir = argc > 1 ? argv[1] : "/images";
    int mark = 1;
    Mark(mark++, "list");
    Listing();
    Mark(mark++, "console");
    ToolConsole();
    Mark(mark++, "console-ok");
    ToolConsoleOk();
    Mark(mark++, "console-end");
    for (const Port& p : kPorts) {
        // Nobody else holds the port here: the line as a board sees it.
        Mark(mark++, std::string(p.tag) + "-cmd");
        int rc = Command(p, false);
        Mark(mark++, std::string(p.tag) + "-upload");
        Check(rc == 0, std::string(p.tag) + " CmdSerial on an idle port", std::to_string(rc) + " " + Err());
        rc = Upload(p, false, imageDir);
        Mark(mark++, std::string(p.tag) + "-end");
        Check(rc == 0, std::string(p.tag) + " FirmUpSerial on an idle port",
              std::to_string(rc) + " " + Err());
        StateKept(p, imageDir);
        Exclusion(p);
    }
    std::printf("guest: %d passed, %d failed\n", gPassed, gFailed);
    std::fflush(stdout);
    return gFailed == 0 ? 0 : 1;
}
