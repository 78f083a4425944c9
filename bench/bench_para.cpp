// ParaFirmUp to many devices that share one IPv4 address, on the namespace
// rig of the simulator (sim/netns, root only): a host namespace, a bridge, and 64 device
// namespaces each served by a simulated UDP device. The same 1 MiB image
// goes to the first N devices, N = 1, 8, 32, 64, the sizes taking turns
// within every round so that drift spreads over all of them.
//
//   devcmd_bench_para --file F [--rounds 5] [--mode firmup|cmd|parts|floor] [--device-us U]
//                     [--loops L] [--busy-us B] [--size N]
//
// Prints "RESULT n=N median_ns=T runs=R cpu_ns=C" per N, C the processor
// time of the uploading thread alone (the host's work; the devices are served
// by threads of their own). Mode cmd sends 1024
// ParaCmdEther commands of a chunk's size instead of the upload (the same
// exchanges without the firmware driver), for profiling the engine alone;
// mode parts times the pieces of one device's share of an exchange, and
// mode floor does that share's system calls without the library (what the
// contract leaves the host: "RESULT floor ... cpu_ns_per=C" per device and
// chunk).
// --size runs the one size N (1, 8, 32 or 64) alone, for profiling.
// --device-us makes every device take that long to store a chunk before it
// answers, as a device that writes its flash does (a reply delay: the
// device is not blocked meanwhile).
//
// The devices are served by L event loop threads (default 1; 0: a thread
// for each device), which stay awake B microseconds after their last work
// (default 2000; 0: they sleep at once). A datagram that has to wake a
// sleeping thread charges the wake-up to the sender, which on a virtual
// machine costs the host more than the rest of its work for that device:
// hardware devices cost it nothing of the kind, and awake loops neither.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_util.h"
#include "devcmd.h"
#include "ether/ether.h"
#include "ether/net.h"
#include "ether/steer_lock.h"
#include "sim/netns/rig.h"

namespace {

using devcmd::bench::NowNs;

constexpr int kMaxDevices = 64;
constexpr int kSizes[] = {1, 8, 32, 64};

int64_t ThreadCpuNs() {
    rusage ru{};
    getrusage(RUSAGE_THREAD, &ru);
    auto ns = [](const timeval& t) { return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_usec * 1000; };
    return ns(ru.ru_utime) + ns(ru.ru_stime);
}

// The rig and the host's side of the exchanges: the devices' hardware
// addresses, a response buffer per device, the host's request records.
struct Bench {
    devcmd::sim::netns::Rig rig;
    std::vector<MacAddr> macStore = std::vector<MacAddr>(kMaxDevices);
    std::vector<MacAddr*> macList = std::vector<MacAddr*>(kMaxDevices);
    std::vector<std::vector<uint8_t>> respStore =
        std::vector<std::vector<uint8_t>>(kMaxDevices, std::vector<uint8_t>(1600));
    std::vector<unsigned char*> respList = std::vector<unsigned char*>(kMaxDevices);
    std::vector<int32_t> respLen = std::vector<int32_t>(kMaxDevices);
    std::vector<int32_t> results = std::vector<int32_t>(kMaxDevices);
    EtherParam ep{};
    std::vector<uint8_t> chunk = std::vector<uint8_t>(1100, 0x5a);
};

// Brings the rig up with devices that answer every chunk at once (status 0
// and nine bytes) after `deviceUs`, their records cleared as they go.
bool SetUp(Bench& b, int64_t deviceUs, int loops, int busyUs) {
    const int64_t up0 = NowNs();
    const std::string error = b.rig.Up({.devices = kMaxDevices,
                                        .hostAdapters = 1,
                                        .devicePort = 40000,
                                        .loops = loops,
                                        .busyWaitUs = busyUs});
    if (!error.empty()) {
        std::fprintf(stderr, "rig: %s\n", error.c_str());
        return false;
    }
    std::printf("rig of %d devices up in %.1f s\n", kMaxDevices, static_cast<double>(NowNs() - up0) / 1e9);
    for (int i = 0; i < kMaxDevices; ++i) {
        devcmd::sim::UdpDevice* dev = &b.rig.Device(i);
        auto count = std::make_shared<uint64_t>(0);
        dev->SetReplyDelay(std::chrono::microseconds(deviceUs));
        auto handler = [dev, count](const devcmd::sim::Command&) {
            if (++*count % 256 == 0) dev->ClearRecords();
            return std::vector<uint8_t>(devcmd::bench::kAnswerBody, 0);
        };
        dev->device().SetHandler(static_cast<uint16_t>(devcmd::bench::kFirmVcid), handler);
        const auto at = static_cast<size_t>(i);
        b.macStore[at] = devcmd::sim::netns::DeviceMac(i);
        b.macList[at] = &b.macStore[at];
        b.respList[at] = b.respStore[at].data();
    }
    std::snprintf(b.ep.localIp, sizeof b.ep.localIp, "%s", devcmd::sim::netns::HostIp(0).c_str());
    std::snprintf(b.ep.remoteIp, sizeof b.ep.remoteIp, "%s", devcmd::sim::netns::kSharedIp);
    b.ep.remotePort = b.rig.DevicePort();
    return true;
}

// One measurement of `mode` firmup (the image to the first n devices) or
// cmd (1024 ParaCmdEther of a chunk's size): its wall time, -1 on failure;
// `cpuNs` receives the uploading thread's processor time.
int64_t RunOnce(Bench& b, const std::string& mode, const std::vector<uint8_t>& original,
                std::vector<uint8_t>& image, int n, int64_t& cpuNs) {
    for (int i = 0; i < n; ++i) {
        b.respLen[static_cast<size_t>(i)] = 1600;
        b.results[static_cast<size_t>(i)] = 0;
    }
    ParaCmdReq req{};
    req.vcid = devcmd::bench::kFirmVcid;
    req.respList = b.respList.data();
    req.respLenList = b.respLen.data();
    req.retry = 3;
    req.timeout = 500;
    req.count = n;
    req.macList = b.macList.data();
    req.resultList = b.results.data();
    const int64_t t0 = NowNs();
    const int64_t cpu0 = ThreadCpuNs();
    int rc = 0;
    if (mode == "cmd") {
        req.cmd = b.chunk.data();
        req.cmdLen = 1040;  // a chunk body: 16-byte header and 1024 bytes
        for (int k = 0; k < 1024 && rc == 0; ++k) {
            for (int i = 0; i < n; ++i) b.respLen[static_cast<size_t>(i)] = 1600;
            rc = ParaCmdEther(&req, &b.ep);
            if (rc != 0) {
                std::fprintf(stderr, "exchange %d of n=%d failed:", k, n);
                for (int i = 0; i < n; ++i)
                    if (b.results[static_cast<size_t>(i)] != 0)
                        std::fprintf(stderr, " %d:%d", i, b.results[static_cast<size_t>(i)]);
                std::fprintf(stderr, "\n");
            }
        }
    } else {
        std::memcpy(image.data(), original.data(), original.size());
        req.cmd = image.data();
        req.cmdLen = static_cast<int32_t>(image.size());
        rc = ParaFirmUp(&req, &b.ep);
    }
    const int64_t ns = NowNs() - t0;
    cpuNs = ThreadCpuNs() - cpu0;
    if (rc != 0) {
        std::fprintf(stderr, "n=%d failed: %d %s (result[0] %d)\n", n, rc, GetErr(), b.results[0]);
        return -1;
    }
    return ns;
}

// Modes firmup and cmd: every size (or only `onlySize`) in every round, the
// order of the sizes rotating from round to round.
int RunSizes(Bench& b, const std::string& mode, const std::vector<uint8_t>& original, int rounds,
             int onlySize) {
    std::vector<uint8_t> image = original;
    std::vector<std::vector<double>> times(std::size(kSizes));
    std::vector<std::vector<double>> cpus(std::size(kSizes));
    int failures = 0;
    for (int round = 0; round < rounds; ++round) {
        for (size_t j = 0; j < std::size(kSizes); ++j) {
            const size_t k = (j + static_cast<size_t>(round)) % std::size(kSizes);
            if (onlySize != 0 && kSizes[k] != onlySize) continue;
            int64_t cpuNs = 0;
            const int64_t ns = RunOnce(b, mode, original, image, kSizes[k], cpuNs);
            if (ns < 0) {
                ++failures;
                continue;
            }
            times[k].push_back(static_cast<double>(ns));
            cpus[k].push_back(static_cast<double>(cpuNs));
        }
    }
    for (size_t k = 0; k < std::size(kSizes); ++k) {
        if (times[k].empty() && onlySize != 0) continue;
        std::printf("RESULT n=%d median_ns=%.0f runs=%zu cpu_ns=%.0f\n", kSizes[k],
                    devcmd::bench::Median(times[k]), times[k].size(), devcmd::bench::Median(cpus[k]));
    }
    return failures == 0 ? 0 : 1;
}

// Mode floor: what the contract leaves the host per device and chunk,
// without the library: a socket of its own set up as every exchange sets up
// its socket (open, bind to the host's address and port 0, address reuse,
// connect, close), the entry steered to the device by one acknowledged
// request right before its send, the send of a chunk-sized frame, the
// answer read; once per exchange the entry cleared. Prints the processor
// time of this thread per device and chunk.
int RunFloor(Bench& b, int onlySize, int exchanges) {
    devcmd::ether::HostNetwork h;
    devcmd::ether::Table<devcmd::ether::Adapter> t;
    if (h.Open() != 0 || h.ListAdapters(t) != 0 || t.count == 0) {
        std::fprintf(stderr, "floor: no host network session\n");
        return 1;
    }
    const uint32_t addr = devcmd::ether::ParseAddress(devcmd::sim::netns::kSharedIp);
    const std::vector<uint8_t> frame = devcmd::bench::PlainFrame(1040, devcmd::bench::kFirmVcid);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, b.ep.localIp, &local.sin_addr);
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(b.rig.DevicePort());
    remote.sin_addr.s_addr = addr;
    const int n = onlySize != 0 ? onlySize : kMaxDevices;
    int sock[kMaxDevices];
    uint8_t answer[2048];
    int lost = 0;
    const int64_t cpu0 = ThreadCpuNs();
    for (int k = 0; k < exchanges; ++k) {
        for (int i = 0; i < n; ++i) {
            sock[i] = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            const int one = 1;
            if (sock[i] < 0 || bind(sock[i], reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
                setsockopt(sock[i], SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
                connect(sock[i], reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
                std::perror("floor socket");
                return 1;
            }
        }
        for (int i = 0; i < n; ++i) {
            h.SetPermanentNeighbour(t.rows[0].index, addr, b.macList[static_cast<size_t>(i)]->addr);
            send(sock[i], frame.data(), frame.size(), MSG_DONTWAIT);
        }
        for (int i = 0; i < n; ++i) {
            // Waits only for an answer that is not there yet.
            if (recv(sock[i], answer, sizeof answer, MSG_DONTWAIT) <= 0) {
                pollfd p{sock[i], POLLIN, 0};
                if (poll(&p, 1, 500) != 1 || recv(sock[i], answer, sizeof answer, 0) <= 0) ++lost;
            }
            close(sock[i]);
        }
        h.DeleteNeighbour(t.rows[0].index, addr);
    }
    const int64_t cpu = ThreadCpuNs() - cpu0;
    std::printf("RESULT floor n=%d exchanges=%d lost=%d cpu_ns_per=%.0f\n", n, exchanges, lost,
                static_cast<double>(cpu) / (static_cast<double>(n) * exchanges));
    return lost == 0 ? 0 : 1;
}

// Mode parts: the pieces of one target's share of a parallel exchange.
int RunParts(Bench& b, int busyUs) {
    // The pieces of one target's share of a parallel exchange, timed
    // on their own in the host namespace (for profiling).
    constexpr int kTimes = 1000;
    auto timeIt = [&](const char* what, auto&& fn) {
        const int64_t t0 = NowNs();
        for (int k = 0; k < kTimes; ++k) fn(k);
        std::printf("PART %-34s %8.2f us\n", what, static_cast<double>(NowNs() - t0) / kTimes / 1000.0);
    };
    timeIt("SetARP (UpdateARP create)", [&](int k) {
        SetARP(devcmd::sim::netns::kSharedIp, b.macList[static_cast<size_t>(k % kMaxDevices)]);
    });
    timeIt("ClrARP (UpdateARP delete)", [&](int) { ClrARP(devcmd::sim::netns::kSharedIp); });
    timeIt("netlink open + ListAdapters", [&](int) {
        devcmd::ether::HostNetwork h;
        devcmd::ether::Table<devcmd::ether::Adapter> t;
        h.Open();
        h.ListAdapters(t);
    });
    {
        devcmd::ether::HostNetwork h;
        devcmd::ether::Table<devcmd::ether::Adapter> t;
        h.Open();
        h.ListAdapters(t);
        const uint32_t addr = devcmd::ether::ParseAddress(devcmd::sim::netns::kSharedIp);
        timeIt("delete + add neighbour, session open", [&](int k) {
            h.DeleteNeighbour(t.rows[0].index, addr);
            h.AddPermanentNeighbour(t.rows[0].index, addr,
                                    b.macList[static_cast<size_t>(k % kMaxDevices)]->addr);
        });
        timeIt("replace neighbour (one request), session open", [&](int k) {
            h.SetPermanentNeighbour(t.rows[0].index, addr,
                                    b.macList[static_cast<size_t>(k % kMaxDevices)]->addr);
        });
    }
    const uint16_t port = b.rig.DevicePort();
    timeIt("socket + InitDev + close", [&](int) {
        const int s = devcmd::EtherOpenSock(0);
        devcmd::EtherInitDev(b.ep.localIp, &b.ep.localPort, b.ep.remoteIp, &port, s);
        devcmd::EtherCloseSock(s);
    });
    SetARP(devcmd::sim::netns::kSharedIp, b.macList[0]);
    const int s = devcmd::EtherOpenSock(0);
    devcmd::EtherInitDev(b.ep.localIp, &b.ep.localPort, b.ep.remoteIp, &port, s);
    timeIt("EtherSend of a chunk frame", [&](int) { devcmd::EtherSend(b.chunk.data(), 1070, s); });
    {
        // The same send to a device whose serving thread has gone to
        // sleep (past the loop's busy wait): the wake-up is the sender's.
        constexpr int kSleepers = 200;
        int64_t sum = 0;
        for (int k = 0; k < kSleepers; ++k) {
            std::this_thread::sleep_for(std::chrono::microseconds(busyUs + 1000));
            const int64_t t0 = NowNs();
            devcmd::EtherSend(b.chunk.data(), 1070, s);
            sum += NowNs() - t0;
        }
        std::printf("PART %-34s %8.2f us\n", "EtherSend, the device's thread asleep",
                    static_cast<double>(sum) / kSleepers / 1000.0);
    }
    devcmd::EtherCloseSock(s);
    {
        // Once per exchange, whatever the number of devices.
        const uint32_t addr = devcmd::ether::ParseAddress(devcmd::sim::netns::kSharedIp);
        timeIt("steering lock take + release", [&](int) {
            devcmd::SteeringLock lock;
            lock.Acquire(addr, [] { return true; });
        });
    }
    ClrARP(devcmd::sim::netns::kSharedIp);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const devcmd::bench::Args args(argc, argv, 1);
    const int rounds = static_cast<int>(args.Int("rounds", 5));
    const std::string mode = args.Str("mode", "firmup");
    const int64_t deviceUs = args.Int("device-us", 0);
    const int loops = static_cast<int>(args.Int("loops", 1));
    const int busyUs = static_cast<int>(args.Int("busy-us", 2000));
    const int onlySize = static_cast<int>(args.Int("size", 0));  // 0: every size
    const std::vector<uint8_t> original = devcmd::bench::ReadFile(args.Str("file"));
    if (mode == "firmup" && original.empty()) {
        std::fprintf(stderr, "no image\n");
        return 2;
    }
    if (!devcmd::sim::netns::RunningAsRoot()) {
        std::printf("SKIPPED: the namespace rig needs root\n");
        return 0;
    }
    Bench b;
    if (!SetUp(b, deviceUs, loops, busyUs)) return 1;
    int status = 0;
    if (mode == "floor") {
        status = RunFloor(b, onlySize, static_cast<int>(args.Int("exchanges", 1024)));
    } else if (mode == "parts") {
        status = RunParts(b, busyUs);
    } else {
        status = RunSizes(b, mode, original, rounds, onlySize);
    }
    b.rig.Down();
    return status;
}
