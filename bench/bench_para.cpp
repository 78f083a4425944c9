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
    devcmd::sim::netns::Rig rig;
    const int64_t up0 = NowNs();
    const std::string error = rig.Up({.devices = kMaxDevices,
                                      .hostAdapters = 1,
                                      .devicePort = 40000,
                                      .loops = loops,
                                      .busyWaitUs = busyUs});
    if (!error.empty()) {
        std::fprintf(stderr, "rig: %s\n", error.c_str());
        return 1;
    }
    std::printf("rig of %d devices up in %.1f s\n", kMaxDevices, static_cast<double>(NowNs() - up0) / 1e9);
    // Short answers (status 0 and nine bytes) for the chunks, and records
    // cleared as they go.
    for (int i = 0; i < kMaxDevices; ++i) {
        devcmd::sim::UdpDevice* dev = &rig.Device(i);
        auto count = std::make_shared<uint64_t>(0);
        dev->SetReplyDelay(std::chrono::microseconds(deviceUs));
        auto handler = [dev, count](const devcmd::sim::Command&) {
            if (++*count % 256 == 0) dev->ClearRecords();
            return std::vector<uint8_t>(devcmd::bench::kAnswerBody, 0);
        };
        dev->device().SetHandler(static_cast<uint16_t>(devcmd::bench::kFirmVcid), handler);
    }

    std::vector<MacAddr> macStore(kMaxDevices);
    std::vector<MacAddr*> macList(kMaxDevices);
    std::vector<std::vector<uint8_t>> respStore(kMaxDevices, std::vector<uint8_t>(1600));
    std::vector<unsigned char*> respList(kMaxDevices);
    std::vector<int32_t> respLen(kMaxDevices);
    std::vector<int32_t> results(kMaxDevices);
    for (int i = 0; i < kMaxDevices; ++i) {
        macStore[static_cast<size_t>(i)] = devcmd::sim::netns::DeviceMac(i);
        macList[static_cast<size_t>(i)] = &macStore[static_cast<size_t>(i)];
        respList[static_cast<size_t>(i)] = respStore[static_cast<size_t>(i)].data();
    }
    EtherParam ep{};
    std::snprintf(ep.localIp, sizeof ep.localIp, "%s", devcmd::sim::netns::HostIp(0).c_str());
    std::snprintf(ep.remoteIp, sizeof ep.remoteIp, "%s", devcmd::sim::netns::kSharedIp);
    ep.remotePort = rig.DevicePort();
    std::vector<uint8_t> image = original;
    std::vector<uint8_t> chunk(1100, 0x5a);

    int64_t lastCpuNs = 0;
    auto once = [&](int n) -> int64_t {
        for (int i = 0; i < n; ++i) {
            respLen[static_cast<size_t>(i)] = 1600;
            results[static_cast<size_t>(i)] = 0;
        }
        ParaCmdReq req{};
        req.vcid = devcmd::bench::kFirmVcid;
        req.respList = respList.data();
        req.respLenList = respLen.data();
        req.retry = 3;
        req.timeout = 500;
        req.count = n;
        req.macList = macList.data();
        req.resultList = results.data();
        const int64_t t0 = NowNs();
        const int64_t cpu0 = ThreadCpuNs();
        int rc = 0;
        if (mode == "cmd") {
            req.cmd = chunk.data();
            req.cmdLen = 1040;  // a chunk body: 16-byte header and 1024 bytes
            for (int k = 0; k < 1024 && rc == 0; ++k) {
                for (int i = 0; i < n; ++i) respLen[static_cast<size_t>(i)] = 1600;
                rc = ParaCmdEther(&req, &ep);
                if (rc != 0) {
                    std::fprintf(stderr, "exchange %d of n=%d failed:", k, n);
                    for (int i = 0; i < n; ++i)
                        if (results[static_cast<size_t>(i)] != 0)
                            std::fprintf(stderr, " %d:%d", i, results[static_cast<size_t>(i)]);
                    std::fprintf(stderr, "\n");
                }
            }
        } else {
            std::memcpy(image.data(), original.data(), original.size());
            req.cmd = image.data();
            req.cmdLen = static_cast<int32_t>(image.size());
            rc = ParaFirmUp(&req, &ep);
        }
        const int64_t ns = NowNs() - t0;
        lastCpuNs = ThreadCpuNs() - cpu0;
        if (rc != 0) {
            std::fprintf(stderr, "n=%d failed: %d %s (result[0] %d)\n", n, rc, GetErr(), results[0]);
            return -1;
        }
        return ns;
    };

    if (mode == "floor") {
        // What the contract leaves the host per device and chunk, without
        // the library: a socket of its own set up as every exchange sets up
        // its socket (open, bind to the host's address and port 0, address
        // reuse, connect, close), the entry steered to the device by one
        // acknowledged request right before its send, the send of a
        // chunk-sized frame, the answer read; once per exchange the entry
        // cleared. The processor time of this thread per device and chunk.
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
        inet_pton(AF_INET, ep.localIp, &local.sin_addr);
        sockaddr_in remote{};
        remote.sin_family = AF_INET;
        remote.sin_port = htons(rig.DevicePort());
        remote.sin_addr.s_addr = addr;
        const int n = onlySize != 0 ? onlySize : kMaxDevices;
        const int exchanges = static_cast<int>(args.Int("exchanges", 1024));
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
                h.SetPermanentNeighbour(t.rows[0].index, addr, macList[static_cast<size_t>(i)]->addr);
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
        rig.Down();
        return lost == 0 ? 0 : 1;
    }

    if (mode == "parts") {
        // The pieces of one target's share of a parallel exchange, timed
        // on their own in the host namespace (for profiling).
        constexpr int kTimes = 1000;
        auto timeIt = [&](const char* what, auto&& fn) {
            const int64_t t0 = NowNs();
            for (int k = 0; k < kTimes; ++k) fn(k);
            std::printf("PART %-34s %8.2f us\n", what, static_cast<double>(NowNs() - t0) / kTimes / 1000.0);
        };
        timeIt("SetARP (UpdateARP create)", [&](int k) {
            SetARP(devcmd::sim::netns::kSharedIp, macList[static_cast<size_t>(k % kMaxDevices)]);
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
                                        macList[static_cast<size_t>(k % kMaxDevices)]->addr);
            });
            timeIt("replace neighbour (one request), session open", [&](int k) {
                h.SetPermanentNeighbour(t.rows[0].index, addr,
                                        macList[static_cast<size_t>(k % kMaxDevices)]->addr);
            });
        }
        const uint16_t port = rig.DevicePort();
        timeIt("socket + InitDev + close", [&](int) {
            const int s = devcmd::EtherOpenSock(0);
            devcmd::EtherInitDev(ep.localIp, &ep.localPort, ep.remoteIp, &port, s);
            devcmd::EtherCloseSock(s);
        });
        SetARP(devcmd::sim::netns::kSharedIp, macList[0]);
        const int s = devcmd::EtherOpenSock(0);
        devcmd::EtherInitDev(ep.localIp, &ep.localPort, ep.remoteIp, &port, s);
        timeIt("EtherTx of a chunk frame", [&](int) { devcmd::EtherTx(chunk.data(), 1070, s); });
        {
            // The same send to a device whose serving thread has gone to
            // sleep (past the loop's busy wait): the wake-up is the sender's.
            constexpr int kSleepers = 200;
            int64_t sum = 0;
            for (int k = 0; k < kSleepers; ++k) {
                std::this_thread::sleep_for(std::chrono::microseconds(busyUs + 1000));
                const int64_t t0 = NowNs();
                devcmd::EtherTx(chunk.data(), 1070, s);
                sum += NowNs() - t0;
            }
            std::printf("PART %-34s %8.2f us\n", "EtherTx, the device's thread asleep",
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
        rig.Down();
        return 0;
    }

    std::vector<std::vector<double>> times(std::size(kSizes));
    std::vector<std::vector<double>> cpus(std::size(kSizes));
    int failures = 0;
    for (int round = 0; round < rounds; ++round) {
        for (size_t j = 0; j < std::size(kSizes); ++j) {
            // Rotate the order of the sizes from round to round.
            const size_t k = (j + static_cast<size_t>(round)) % std::size(kSizes);
            if (onlySize != 0 && kSizes[k] != onlySize) continue;
            const int64_t ns = once(kSizes[k]);
            if (ns < 0) {
                ++failures;
                continue;
            }
            times[k].push_back(static_cast<double>(ns));
            cpus[k].push_back(static_cast<double>(lastCpuNs));
        }
    }
    for (size_t k = 0; k < std::size(kSizes); ++k) {
        if (times[k].empty() && onlySize != 0) continue;
        std::printf("RESULT n=%d median_ns=%.0f runs=%zu cpu_ns=%.0f\n", kSizes[k],
                    devcmd::bench::Median(times[k]), times[k].size(), devcmd::bench::Median(cpus[k]));
    }
    rig.Down();
    return failures == 0 ? 0 : 1;
}
