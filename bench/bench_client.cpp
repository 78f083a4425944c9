// The devcmd side of the benchmarks: one measurement per run, started by the
// driver (bench/driver/) exactly as it starts the peer programs, so that
// both sides are timed the same way from the outside. Each run also prints
// what it timed itself, on a line "RESULT key=value ...", with the commands
// it sent (chunks=, commands=), over which the driver spreads the device's
// processor time.
//
//   devcmd_bench_client firmup --port P --file F           FirmUp to 127.0.0.1:P
//   devcmd_bench_client firmup-serial --pty pts/N --file F FirmUpSerial
//   devcmd_bench_client cmdether --port P --count N [--other Q]
//                                                          CmdEther round trips (to P and Q in turn)
//   devcmd_bench_client udp-ping --port P --count N        plain blocking UDP round trips
//   devcmd_bench_client fresh-ping --port P --count N      the same with a socket of its own per round
//                                                          trip, set up as the library must (the floor
//                                                          that per-exchange sockets leave)
//   devcmd_bench_client pty-ping --pty pts/N --count N [--fresh]
//                                                          plain round trips of a chunk's size on a pty kept
//                                                          open (the floor of a serial exchange)
//   devcmd_bench_client memory --port P --file F           peak memory and allocations of FirmUp
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "bench/alloc_count.h"
#include "bench/bench_util.h"
#include "devcmd.h"

namespace {

using devcmd::bench::Args;
using devcmd::bench::NowNs;

constexpr int32_t kRetry = 3;
constexpr int32_t kTimeoutMs = 500;
constexpr int kWarmUp = 50;

EtherParam Ether(uint16_t port) {
    EtherParam p{};
    std::snprintf(p.localIp, sizeof p.localIp, "127.0.0.1");
    p.localPort = 0;
    std::snprintf(p.remoteIp, sizeof p.remoteIp, "127.0.0.1");
    p.remotePort = port;
    return p;
}

SerialParam Serial(const std::string& pty) {
    SerialParam p{};
    std::snprintf(p.port, sizeof p.port, "%s", pty.c_str());
    p.baudRate = 115200;
    p.byteSize = 8;
    std::snprintf(p.parity, sizeof p.parity, "NO");
    std::snprintf(p.stopBits, sizeof p.stopBits, "ONE");
    return p;
}

CmdReq Upload(std::vector<uint8_t>& image, std::vector<uint8_t>& resp) {
    CmdReq r{};
    r.vcid = devcmd::bench::kFirmVcid;
    r.cmd = image.data();
    r.cmdLen = static_cast<int32_t>(image.size());
    r.resp = resp.data();
    r.respLen = static_cast<int32_t>(resp.size());
    r.retry = kRetry;
    r.timeout = kTimeoutMs;
    return r;
}

int64_t Chunks(size_t bytes) {
    // One chunk per started KiB of every segment of at most 0xD0000 bytes.
    int64_t n = 0;
    for (size_t left = bytes; left > 0;) {
        const size_t seg = left < 0xD0000 ? left : 0xD0000;
        n += static_cast<int64_t>((seg + 1023) / 1024);
        left -= seg;
    }
    return n;
}

int FirmUpRun(const Args& a, bool serial) {
    std::vector<uint8_t> image = devcmd::bench::ReadFile(a.Str("file"));
    if (image.empty()) {
        std::fprintf(stderr, "no image\n");
        return 2;
    }
    const size_t size = image.size();
    std::vector<uint8_t> resp(3000);
    CmdReq req = Upload(image, resp);
    const int64_t t0 = NowNs();
    int rc;
    if (serial) {
        const SerialParam sp = Serial(a.Str("pty"));
        rc = FirmUpSerial(&req, &sp);
    } else {
        const EtherParam ep = Ether(static_cast<uint16_t>(a.Int("port")));
        rc = FirmUp(&req, &ep);
    }
    const int64_t ns = NowNs() - t0;
    std::printf("RESULT rc=%d ns=%lld chunks=%lld\n", rc, static_cast<long long>(ns),
                static_cast<long long>(Chunks(size)));
    if (rc != 0) std::fprintf(stderr, "upload failed: %d %s\n", rc, GetErr());
    return rc == 0 ? 0 : 1;
}

// With --other Q the commands go to P and Q in turn, so that the machine's
// drift falls on both devices alike; each gets `count` commands.
int CmdEtherRun(const Args& a) {
    const bool two = a.Has("other");
    const EtherParam eps[2] = {Ether(static_cast<uint16_t>(a.Int("port"))),
                               Ether(static_cast<uint16_t>(a.Int("other")))};
    const int64_t count = a.Int("count", 2000);
    std::vector<uint8_t> body(devcmd::bench::kCmdBody, 0x5a);
    std::vector<uint8_t> resp(1600);
    std::vector<double> trips[2];
    trips[0].reserve(static_cast<size_t>(count));
    trips[1].reserve(static_cast<size_t>(count));
    for (int64_t k = -kWarmUp * (two ? 2 : 1); k < count * (two ? 2 : 1); ++k) {
        const int which = two ? static_cast<int>(k & 1) : 0;
        const EtherParam& ep = eps[which];
        CmdReq req{};
        req.vcid = devcmd::bench::kCmdVcid;
        req.cmd = body.data();
        req.cmdLen = static_cast<int32_t>(body.size());
        req.resp = resp.data();
        req.respLen = static_cast<int32_t>(resp.size());
        req.retry = kRetry;
        req.timeout = kTimeoutMs;
        const int64_t t0 = NowNs();
        const int rc = CmdEther(&req, &ep);
        const int64_t ns = NowNs() - t0;
        if (rc != 0) {
            std::fprintf(stderr, "CmdEther failed: %d %s\n", rc, GetErr());
            return 1;
        }
        if (k >= 0) trips[which].push_back(static_cast<double>(ns));
    }
    std::printf("RESULT median_ns=%.0f", devcmd::bench::Median(trips[0]));
    if (two) std::printf(" other_median_ns=%.0f", devcmd::bench::Median(trips[1]));
    std::printf(" commands=%lld\n", static_cast<long long>(count + kWarmUp));
    return 0;
}

// Plain round trips: one connected socket for all (fresh = false), or a
// socket per round trip with the calls every exchange of the library makes
// (open, address reuse, bind to 127.0.0.1:0, connect, send, receive, close).
int PingRun(const Args& a, bool fresh) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(a.Int("port")));
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &local.sin_addr);
    auto open = [&]() {
        const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (s < 0) return -1;
        if (fresh) {
            const int one = 1;
            setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
            if (bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
                close(s);
                return -1;
            }
        }
        if (connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
            close(s);
            return -1;
        }
        return s;
    };
    int s = fresh ? -1 : open();
    const int64_t count = a.Int("count", 2000);
    const std::vector<uint8_t> frame =
        devcmd::bench::PlainFrame(static_cast<size_t>(a.Int("body", devcmd::bench::kCmdBody)));
    uint8_t answer[2048];
    std::vector<double> trips;
    trips.reserve(static_cast<size_t>(count));
    const int64_t all0 = NowNs();
    for (int64_t i = -kWarmUp; i < count; ++i) {
        if (i == 0) trips.clear();
        const int64_t t0 = NowNs();
        if (fresh) s = open();
        if (s < 0 || send(s, frame.data(), frame.size(), 0) != static_cast<ssize_t>(frame.size()) ||
            recv(s, answer, sizeof answer, 0) <= 0) {
            std::perror("ping");
            return 1;
        }
        if (fresh) close(s);
        const int64_t ns = NowNs() - t0;
        if (i >= 0) trips.push_back(static_cast<double>(ns));
    }
    const int64_t allNs = NowNs() - all0;
    if (!fresh) close(s);
    std::printf("RESULT median_ns=%.0f ns=%lld commands=%lld\n", devcmd::bench::Median(trips),
                static_cast<long long>(allNs), static_cast<long long>(count + kWarmUp));
    return 0;
}

// Plain round trips on a pseudo-terminal: a packet of a chunk's size
// (escaping needs no bytes here), its terminator, and the minimal serial
// responder's answer read up to its terminator. On a port kept open
// (fresh = false), or with the port opened, set up and put back for every
// round trip as each serial exchange of the library must (fresh = true):
// the check that the name is a character device, open, the check of what
// was opened, the settings read, the lock, exclusive use, blocking writes,
// the input flushed, the line set; after the answer the settings put back
// once the output has gone, exclusive use ended, close. The floor that a
// port of its own per chunk leaves.
class PtyLine {
  public:
    explicit PtyLine(std::string path) : path_(std::move(path)) {}
    PtyLine(const PtyLine&) = delete;
    PtyLine& operator=(const PtyLine&) = delete;
    ~PtyLine() { Close(); }

    bool Open(bool asExchange) {
        struct stat before {};
        if (asExchange && (stat(path_.c_str(), &before) != 0 || !S_ISCHR(before.st_mode))) return false;
        fd_ = open(path_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | (asExchange ? O_NONBLOCK : 0));
        if (fd_ < 0) return false;
        struct stat after {};
        if (asExchange && (fstat(fd_, &after) != 0 || after.st_rdev != before.st_rdev)) return false;
        if (tcgetattr(fd_, &found_) != 0) return false;
        restore_ = asExchange;
        if (asExchange &&
            (flock(fd_, LOCK_EX | LOCK_NB) != 0 || ioctl(fd_, TIOCEXCL) != 0 || fcntl(fd_, F_SETFL, 0) != 0))
            return false;
        termios t = found_;
        cfmakeraw(&t);
        t.c_cflag |= CLOCAL;
        t.c_cc[VMIN] = 1;
        t.c_cc[VTIME] = 0;
        tcflush(fd_, TCIFLUSH);
        return tcsetattr(fd_, TCSANOW, &t) == 0;
    }
    void Close() {
        if (fd_ < 0) return;
        if (restore_) {
            tcsetattr(fd_, TCSADRAIN, &found_);
            ioctl(fd_, TIOCNXCL);
        }
        close(fd_);
        fd_ = -1;
    }
    int fd() const { return fd_; }

  private:
    std::string path_;
    int fd_ = -1;
    bool restore_ = false;
    termios found_{};
};

int PtyPingRun(const Args& a) {
    const bool fresh = a.Has("fresh");
    PtyLine port("/dev/" + a.Str("pty"));
    if (!fresh && !port.Open(false)) {
        std::perror("pty");
        return 1;
    }
    const std::vector<uint8_t> frame = devcmd::bench::PlainFrame(static_cast<size_t>(a.Int("body", 1040)));
    std::vector<uint8_t> line(frame.begin() + 2, frame.end());
    line.push_back(0x11);  // a checksum the responder does not look at
    line.push_back(0x22);
    line.push_back(0xa2);
    const int64_t count = a.Int("count", 2000);
    std::vector<double> trips;
    trips.reserve(static_cast<size_t>(count));
    uint8_t buf[4096];
    for (int64_t i = -kWarmUp; i < count; ++i) {
        const int64_t t0 = NowNs();
        if (fresh && !port.Open(true)) {
            std::perror("pty open");
            return 1;
        }
        if (write(port.fd(), line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
            std::perror("pty write");
            return 1;
        }
        for (bool done = false; !done;) {
            const ssize_t n = read(port.fd(), buf, sizeof buf);
            if (n <= 0) {
                std::perror("pty read");
                return 1;
            }
            done = std::memchr(buf, 0xa2, static_cast<size_t>(n)) != nullptr;
        }
        if (fresh) port.Close();
        if (i >= 0) trips.push_back(static_cast<double>(NowNs() - t0));
    }
    // The mean beside the median: an upload's marginal cost per chunk is a
    // mean, and is set beside this one.
    double sum = 0;
    for (const double t : trips) sum += t;
    std::printf("RESULT median_ns=%.0f mean_ns=%.0f commands=%lld\n", devcmd::bench::Median(trips),
                trips.empty() ? 0.0 : sum / static_cast<double>(trips.size()),
                static_cast<long long>(count + kWarmUp));
    return 0;
}

// Peak resident memory of an upload against the idle process, which already
// holds the image (the host owns it), and the heap allocations the upload
// makes. Two uploads: the first shows one-time costs, the second the steady
// state.
int MemoryRun(const Args& a) {
    std::vector<uint8_t> image = devcmd::bench::ReadFile(a.Str("file"));
    if (image.empty()) return 2;
    const size_t size = image.size();
    std::vector<uint8_t> resp(3000);
    const EtherParam ep = Ether(static_cast<uint16_t>(a.Int("port")));
    const std::vector<uint8_t> original = image;
    // The counter sees an allocation that surely happens, or it counts nothing.
    devcmd::bench::AllocCountStart();
    void* (*volatile allocate)(size_t) = std::malloc;
    std::free(allocate(64));
    const bool countingWorks = devcmd::bench::AllocCountStop() > 0;
    for (int run = 1; run <= 2; ++run) {
        image = original;  // a multi-segment upload moves segments in place
        CmdReq req = Upload(image, resp);
        const long idleKiB = devcmd::bench::StatusKiB("VmRSS");
        const bool peakReset = devcmd::bench::ResetPeakRss();
        const uint64_t heapBefore = devcmd::bench::HeapInUse();
        devcmd::bench::AllocCountStart();
        const int rc = FirmUp(&req, &ep);
        const uint64_t allocs = devcmd::bench::AllocCountStop();
        const uint64_t heapAfter = devcmd::bench::HeapInUse();
        const long peakKiB = devcmd::bench::StatusKiB("VmHWM");
        if (rc != 0) {
            std::fprintf(stderr, "upload failed: %d %s\n", rc, GetErr());
            return 1;
        }
        std::printf(
            "RESULT run=%d idle_kib=%ld peak_kib=%ld peak_reset=%d allocs=%llu counting=%d "
            "heap_growth=%lld chunks=%lld\n",
            run, idleKiB, peakKiB, peakReset ? 1 : 0, static_cast<unsigned long long>(allocs),
            devcmd::bench::AllocCountingAvailable() && countingWorks ? 1 : 0,
            static_cast<long long>(heapAfter) - static_cast<long long>(heapBefore),
            static_cast<long long>(Chunks(size)));
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(
            stderr, "usage: %s firmup|firmup-serial|cmdether|udp-ping|fresh-ping|pty-ping|memory [options]\n",
            argv[0]);
        return 2;
    }
    const std::string mode = argv[1];
    const Args args(argc, argv, 2);
    if (mode == "firmup") return FirmUpRun(args, false);
    if (mode == "firmup-serial") return FirmUpRun(args, true);
    if (mode == "cmdether") return CmdEtherRun(args);
    if (mode == "udp-ping") return PingRun(args, false);
    if (mode == "fresh-ping") return PingRun(args, true);
    if (mode == "pty-ping") return PtyPingRun(args);
    if (mode == "memory") return MemoryRun(args);
    std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
    return 2;
}
