// ParaFirmUp to many devices that share one IPv4 address, on the namespace
// rig of the simulator (sim/netns, root only): a host namespace, a bridge, and
// D device namespaces (--devices, default 250) each served by a simulated UDP
// device. The same 1 MiB image goes to the first N devices for every N of
// --sizes (default 1,8,64,250), the sizes taking turns within every round so
// that drift spreads over all of them; each round also does the floor's work
// (below) at every size, so that the host's work and its floor come from the
// same run.
//
//   devcmd_bench_para --file F [--devices 250] [--sizes 1,8,64,250] [--rounds 5]
//                     [--mode firmup|cmd|parts|floor] [--slow-rounds 3] [--device-us U]
//                     [--wide 2048] [--floor-exchanges 256] [--loops L] [--busy-us B] [--size N]
//
// Prints per N "RESULT n=N median_ns=T runs=R cpu_ns=C allocs=A peak_kib=K",
// C the processor time of the uploading thread alone (the host's work; the
// devices are served by threads of their own), A the heap allocations that
// thread made during one upload (the most of any round), K the most the
// process's resident memory rose above the idle process in one upload (the
// idle process: the same process just before the call, with the rig up and
// every buffer of the host's made and touched);
// "RESULT floor n=N cpu_ns_per=C" per N, the floor's processor time per device
// and chunk (median over the rounds); with --slow-rounds, the same uploads
// again with devices that take 1 ms to store a chunk ("RESULT slow n=N
// median_ns=T"); with --wide W, ParaCmdEther and ParaFirmUp with W targets,
// the rig's devices and then hardware addresses of no device, once with the
// descriptor limit raised to its hard limit and once with the soft limit at
// 1024 ("RESULT wide ...", see RunWide()). "LIMIT ..." lines name the
// machine-wide settings too low for a rig of D devices (rig.sh limits).
//
// Mode cmd sends 1024 ParaCmdEther commands of a chunk's size instead of the
// upload (the same exchanges without the firmware driver), for profiling the
// engine alone; mode parts times the pieces of one device's share of an
// exchange, and mode floor does that share's system calls without the
// library (what the contract leaves the host: "RESULT floor ... cpu_ns_per=C"
// per device and chunk).
// --size runs the one size N alone, for profiling.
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

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/alloc_count.h"
#include "bench/bench_util.h"
#include "devcmd.h"
#include "ether/ether.h"
#include "ether/net.h"
#include "ether/steer_lock.h"
#include "sim/netns/rig.h"

namespace {

using devcmd::bench::NowNs;

// The most targets a parallel call takes.
constexpr int kMaxTargets = 2048;

int64_t ThreadCpuNs() {
    rusage ru{};
    getrusage(RUSAGE_THREAD, &ru);
    auto ns = [](const timeval& t) { return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_usec * 1000; };
    return ns(ru.ru_utime) + ns(ru.ru_stime);
}

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM").
int64_t StatusKib(const char* field) {
    std::ifstream in("/proc/self/status");
    const std::string want = std::string(field) + ":";
    for (std::string line; std::getline(in, line);)
        if (line.compare(0, want.size(), want) == 0) return std::atoll(line.c_str() + want.size());
    return -1;
}

// Sets the peak resident memory (VmHWM) back to the current one.
void ResetPeakMemory() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

// The rig and the host's side of the exchanges: the hardware addresses (the
// rig's devices first, then addresses of no device up to kMaxTargets), a
// response buffer per target, the host's request records.
struct Bench {
    devcmd::sim::netns::Rig rig;
    int devices = 0;
    std::vector<MacAddr> macStore = std::vector<MacAddr>(kMaxTargets);
    std::vector<MacAddr*> macList = std::vector<MacAddr*>(kMaxTargets);
    std::vector<std::vector<uint8_t>> respStore =
        std::vector<std::vector<uint8_t>>(kMaxTargets, std::vector<uint8_t>(1600, 1));
    std::vector<unsigned char*> respList = std::vector<unsigned char*>(kMaxTargets);
    std::vector<int32_t> respLen = std::vector<int32_t>(kMaxTargets);
    std::vector<int32_t> results = std::vector<int32_t>(kMaxTargets);
    EtherParam ep{};
    std::vector<uint8_t> chunk = std::vector<uint8_t>(1100, 0x5a);
    int64_t idleKib = 0;
};

// Brings the rig up with `devices` devices that answer every chunk at once
// (status 0 and nine bytes) after `deviceUs`, their records cleared as they go.
bool SetUp(Bench& b, int devices, int64_t deviceUs, int loops, int busyUs) {
    // What of the machine's own settings a rig of this size meets.
    for (const std::string& line : devcmd::sim::netns::MachineLimits(devices))
        std::printf("LIMIT %s\n", line.c_str());
    const int64_t up0 = NowNs();
    const std::string error = b.rig.Up(
        {.devices = devices, .hostAdapters = 1, .devicePort = 40000, .loops = loops, .busyWaitUs = busyUs});
    if (!error.empty()) {
        std::fprintf(stderr, "rig: %s\n", error.c_str());
        return false;
    }
    b.devices = devices;
    std::printf("rig of %d devices up in %.1f s\n", devices, static_cast<double>(NowNs() - up0) / 1e9);
    for (int i = 0; i < devices; ++i) {
        devcmd::sim::UdpDevice* dev = &b.rig.Device(i);
        auto count = std::make_shared<uint64_t>(0);
        dev->SetReplyDelay(std::chrono::microseconds(deviceUs));
        auto handler = [dev, count](const devcmd::sim::Command&) {
            if (++*count % 16 == 0) dev->ClearRecords();
            return std::vector<uint8_t>(devcmd::bench::kAnswerBody, 0);
        };
        dev->device().SetHandler(static_cast<uint16_t>(devcmd::bench::kFirmVcid), handler);
    }
    for (int i = 0; i < kMaxTargets; ++i) {
        const auto at = static_cast<size_t>(i);
        b.macStore[at] = devcmd::sim::netns::DeviceMac(i);
        b.macList[at] = &b.macStore[at];
        b.respList[at] = b.respStore[at].data();
    }
    std::snprintf(b.ep.localIp, sizeof b.ep.localIp, "%s", devcmd::sim::netns::HostIp(0).c_str());
    std::snprintf(b.ep.remoteIp, sizeof b.ep.remoteIp, "%s", devcmd::sim::netns::kSharedIp);
    b.ep.remotePort = b.rig.DevicePort();
    b.idleKib = StatusKib("VmRSS");
    return true;
}

void SetDeviceDelay(Bench& b, int64_t deviceUs) {
    for (int i = 0; i < b.devices; ++i) b.rig.Device(i).SetReplyDelay(std::chrono::microseconds(deviceUs));
}

ParaCmdReq Request(Bench& b, int n, int32_t retry, int32_t timeout) {
    for (int i = 0; i < n; ++i) {
        b.respLen[static_cast<size_t>(i)] = 1600;
        b.results[static_cast<size_t>(i)] = 0;
    }
    ParaCmdReq req{};
    req.vcid = devcmd::bench::kFirmVcid;
    req.respList = b.respList.data();
    req.respLenList = b.respLen.data();
    req.retry = retry;
    req.timeout = timeout;
    req.count = n;
    req.macList = b.macList.data();
    req.resultList = b.results.data();
    return req;
}

struct Measured {
    int64_t ns = -1;  // wall time, -1 on failure
    int64_t cpuNs = 0;
    uint64_t allocs = 0;
    int64_t peakKib = 0;  // above the idle process
};

// One measurement of `mode` firmup (the image to the first n devices) or
// cmd (1024 ParaCmdEther of a chunk's size).
Measured RunOnce(Bench& b, const std::string& mode, const std::vector<uint8_t>& original,
                 std::vector<uint8_t>& image, int n) {
    ParaCmdReq req = Request(b, n, 3, 500);
    Measured m;
    std::memcpy(image.data(), original.data(), original.size());
    ResetPeakMemory();
    const int64_t idleKib = StatusKib("VmRSS");
    const int64_t t0 = NowNs();
    const int64_t cpu0 = ThreadCpuNs();
    devcmd::bench::AllocCountStart();
    int rc = 0;
    if (mode == "cmd") {
        req.cmd = b.chunk.data();
        req.cmdLen = 1040;  // a chunk body: 16-byte header and 1024 bytes
        for (int k = 0; k < 1024 && rc == 0; ++k) {
            for (int i = 0; i < n; ++i) b.respLen[static_cast<size_t>(i)] = 1600;
            rc = ParaCmdEther(&req, &b.ep);
        }
    } else {
        req.cmd = image.data();
        req.cmdLen = static_cast<int32_t>(image.size());
        rc = ParaFirmUp(&req, &b.ep);
    }
    m.allocs = devcmd::bench::AllocCountStop();
    const int64_t ns = NowNs() - t0;
    m.cpuNs = ThreadCpuNs() - cpu0;
    m.peakKib = StatusKib("VmHWM") - idleKib;
    if (rc != 0) {
        std::fprintf(stderr, "n=%d failed: %d %s:", n, rc, GetErr());
        for (int i = 0; i < n; ++i)
            if (b.results[static_cast<size_t>(i)] != 0)
                std::fprintf(stderr, " %d:%d", i, b.results[static_cast<size_t>(i)]);
        std::fprintf(stderr, "\n");
        return m;
    }
    m.ns = ns;
    return m;
}

// The floor: what the contract leaves the host per device and chunk,
// without the library: a socket of its own set up as every exchange sets up
// its socket (open, bind to the host's address and port 0, address reuse,
// connect, close), what reached the socket before its request dropped (one
// read that finds nothing), the entry steered to the device by one
// acknowledged request right before its send, the send of a chunk-sized
// frame, the answer read; once per exchange the entry cleared. The processor time of
// this thread per device and chunk, -1 on failure.
double Floor(Bench& b, int n, int exchanges) {
    devcmd::ether::HostNetwork h;
    devcmd::ether::Table<devcmd::ether::Adapter> t;
    if (h.Open() != 0 || h.ListAdapters(t) != 0 || t.count == 0) {
        std::fprintf(stderr, "floor: no host network session\n");
        return -1;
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
    std::vector<int> sock(static_cast<size_t>(n));
    uint8_t answer[2048];
    int lost = 0;
    const int64_t cpu0 = ThreadCpuNs();
    for (int k = 0; k < exchanges; ++k) {
        for (int i = 0; i < n; ++i) {
            int& s = sock[static_cast<size_t>(i)];
            s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            const int one = 1;
            if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
                setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
                connect(s, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
                std::perror("floor socket");
                return -1;
            }
        }
        for (int i = 0; i < n; ++i) {
            const int s = sock[static_cast<size_t>(i)];
            while (recv(s, answer, sizeof answer, MSG_DONTWAIT) >= 0) {
            }
            h.SetPermanentNeighbour(t.rows[0].index, addr, b.macList[static_cast<size_t>(i)]->addr);
            send(s, frame.data(), frame.size(), MSG_DONTWAIT);
        }
        for (int i = 0; i < n; ++i) {
            const int s = sock[static_cast<size_t>(i)];
            // Waits only for an answer that is not there yet.
            if (recv(s, answer, sizeof answer, MSG_DONTWAIT) <= 0) {
                pollfd p{s, POLLIN, 0};
                if (poll(&p, 1, 500) != 1 || recv(s, answer, sizeof answer, 0) <= 0) ++lost;
            }
            close(s);
        }
        h.DeleteNeighbour(t.rows[0].index, addr);
    }
    const int64_t cpu = ThreadCpuNs() - cpu0;
    if (lost != 0) {
        std::fprintf(stderr, "floor n=%d: %d answers lost\n", n, lost);
        return -1;
    }
    return static_cast<double>(cpu) / (static_cast<double>(n) * exchanges);
}

struct Series {
    std::vector<double> times, cpus, floors;
    uint64_t allocs = 0;
    int64_t peakKib = 0;
};

// Modes firmup and cmd: every size in every round, the order of the sizes
// rotating from round to round, each upload followed by the floor's work at
// its size (mode firmup with `floorExchanges` > 0). `tag` prefixes the
// RESULT lines ("" or "slow ").
int RunSizes(Bench& b, const std::string& mode, const std::vector<uint8_t>& original, int rounds,
             const std::vector<int>& sizes, int floorExchanges, const char* tag) {
    std::vector<uint8_t> image = original;
    std::vector<Series> series(sizes.size());
    int failures = 0;
    for (int round = 0; round < rounds; ++round) {
        for (size_t j = 0; j < sizes.size(); ++j) {
            const size_t k = (j + static_cast<size_t>(round)) % sizes.size();
            const Measured m = RunOnce(b, mode, original, image, sizes[k]);
            Series& s = series[k];
            if (m.ns < 0) {
                ++failures;
            } else {
                s.times.push_back(static_cast<double>(m.ns));
                s.cpus.push_back(static_cast<double>(m.cpuNs));
                s.allocs = std::max(s.allocs, m.allocs);
                s.peakKib = std::max(s.peakKib, m.peakKib);
            }
            if (floorExchanges > 0) {
                const double f = Floor(b, sizes[k], floorExchanges);
                if (f < 0) ++failures;
                if (f > 0) s.floors.push_back(f);
            }
        }
    }
    for (size_t k = 0; k < sizes.size(); ++k) {
        const Series& s = series[k];
        std::printf("RESULT %sn=%d median_ns=%.0f runs=%zu cpu_ns=%.0f allocs=%llu peak_kib=%lld\n", tag,
                    sizes[k], devcmd::bench::Median(s.times), s.times.size(), devcmd::bench::Median(s.cpus),
                    static_cast<unsigned long long>(s.allocs), static_cast<long long>(s.peakKib));
        if (!s.floors.empty())
            std::printf("RESULT floor n=%d cpu_ns_per=%.0f\n", sizes[k], devcmd::bench::Median(s.floors));
    }
    return failures == 0 ? 0 : 1;
}

// ParaCmdEther and ParaFirmUp with `wide` targets: the rig's devices, then
// hardware addresses of no device. With descriptors enough for a socket per
// target, the devices answer and the others end with 90017 ("No
// Response"); with the soft limit at 1024 (the usual default) the targets that get no socket
// fail, each with its own code. Either way no target without a device may
// end with 0: a datagram steered wrong would reach a device and come back
// as a false success (the driver's rows judge that; the run's status
// tells only that it could not measure). Prints per call and limit "RESULT wide call=C
// limit=raised|1024 nofile=L rc=R ms=T answered=A false=F failed=X peak_kib=K codes=CODE:COUNT,..".
int RunWide(Bench& b, const std::vector<uint8_t>& original, int wide) {
    rlimit saved{};
    getrlimit(RLIMIT_NOFILE, &saved);
    std::vector<uint8_t> image = original;
    for (const rlim_t soft : {saved.rlim_max, static_cast<rlim_t>(1024)}) {
        rlimit lim = saved;
        lim.rlim_cur = std::min(soft, saved.rlim_max);
        if (setrlimit(RLIMIT_NOFILE, &lim) != 0) {
            std::perror("setrlimit");
            return 1;
        }
        for (const char* call : {"cmd", "firmup"}) {
            ParaCmdReq req = Request(b, wide, 0, 300);
            int rc = 0;
            ResetPeakMemory();
            const int64_t idleKib = StatusKib("VmRSS");
            const int64_t t0 = NowNs();
            if (std::strcmp(call, "cmd") == 0) {
                req.cmd = b.chunk.data();
                req.cmdLen = 1040;
                rc = ParaCmdEther(&req, &b.ep);
            } else {
                std::memcpy(image.data(), original.data(), original.size());
                req.cmd = image.data();
                req.cmdLen = static_cast<int32_t>(image.size());
                rc = ParaFirmUp(&req, &b.ep);
            }
            const double ms = static_cast<double>(NowNs() - t0) / 1e6;
            const int64_t peak = StatusKib("VmHWM") - idleKib;
            int answered = 0;
            int falseOk = 0;
            int failed = 0;
            std::map<int32_t, int> codes;
            for (int i = 0; i < wide; ++i) {
                const int32_t r = b.results[static_cast<size_t>(i)];
                if (r != 0) {
                    ++failed;
                    ++codes[r];
                } else if (i < b.devices) {
                    ++answered;
                } else {
                    ++falseOk;
                }
            }
            std::string text;
            for (const auto& [code, n] : codes) {
                if (!text.empty()) text += ',';
                text += std::to_string(code);
                text += ':';
                text += std::to_string(n);
            }
            std::printf(
                "RESULT wide call=%s limit=%s nofile=%llu rc=%d ms=%.0f answered=%d false=%d failed=%d "
                "peak_kib=%lld "
                "codes=%s\n",
                call, soft == 1024 ? "1024" : "raised", static_cast<unsigned long long>(lim.rlim_cur), rc, ms,
                answered, falseOk, failed, static_cast<long long>(peak), text.c_str());
        }
    }
    setrlimit(RLIMIT_NOFILE, &saved);
    return 0;
}

std::vector<int> ParseSizes(const std::string& text, int devices) {
    std::vector<int> sizes;
    std::istringstream in(text);
    for (std::string item; std::getline(in, item, ',');) {
        const int n = std::atoi(item.c_str());
        if (n >= 1 && n <= devices) sizes.push_back(n);
    }
    return sizes;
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
        SetARP(devcmd::sim::netns::kSharedIp, b.macList[static_cast<size_t>(k % b.devices)]);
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
                                    b.macList[static_cast<size_t>(k % b.devices)]->addr);
        });
        timeIt("replace neighbour (one request), session open", [&](int k) {
            h.SetPermanentNeighbour(t.rows[0].index, addr,
                                    b.macList[static_cast<size_t>(k % b.devices)]->addr);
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
    const int devices = static_cast<int>(std::clamp<int64_t>(args.Int("devices", 250), 1, kMaxTargets));
    const int onlySize = static_cast<int>(args.Int("size", 0));  // 0: every size
    const std::vector<int> sizes =
        onlySize != 0 ? std::vector<int>{onlySize} : ParseSizes(args.Str("sizes", "1,8,64,250"), devices);
    const int floorExchanges = static_cast<int>(args.Int("floor-exchanges", 256));
    const int slowRounds = static_cast<int>(args.Int("slow-rounds", 0));
    const int wide = static_cast<int>(std::clamp<int64_t>(args.Int("wide", 0), 0, kMaxTargets));
    const std::vector<uint8_t> original = devcmd::bench::ReadFile(args.Str("file"));
    if (mode == "firmup" && original.empty()) {
        std::fprintf(stderr, "no image\n");
        return 2;
    }
    if (!devcmd::sim::netns::RunningAsRoot()) {
        std::printf("SKIPPED: the namespace rig needs root\n");
        return 0;
    }
    if (sizes.empty()) {
        std::fprintf(stderr, "no size within 1..%d\n", devices);
        return 2;
    }
    Bench b;
    if (!SetUp(b, devices, deviceUs, loops, busyUs)) return 1;
    std::printf("RESULT idle_kib=%lld\n", static_cast<long long>(b.idleKib));
    int status = 0;
    if (mode == "floor") {
        for (int n : sizes) {
            const double f = Floor(b, n, static_cast<int>(args.Int("exchanges", 1024)));
            if (f < 0) status = 1;
            std::printf("RESULT floor n=%d cpu_ns_per=%.0f\n", n, f);
        }
    } else if (mode == "parts") {
        status = RunParts(b, busyUs);
    } else {
        status = RunSizes(b, mode, original, rounds, sizes, mode == "firmup" ? floorExchanges : 0, "");
        if (slowRounds > 0) {
            // The same uploads to devices that take 1 ms to store a chunk.
            SetDeviceDelay(b, 1000);
            status |= RunSizes(b, mode, original, slowRounds, sizes, 0, "slow ");
            SetDeviceDelay(b, deviceUs);
        }
        if (wide > 0 && mode == "firmup") status |= RunWide(b, original, wide);
    }
    b.rig.Down();
    return status;
}
