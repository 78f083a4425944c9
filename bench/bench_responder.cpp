// The devices that the benchmarks talk to, in a process of their own so that
// their work and memory stay out of the measured program.
//
//   devcmd_bench_device udp [--ip 127.0.0.1] [--port 0]   simulated UDP device
//   devcmd_bench_device serial                            simulated serial device on a pty
//   devcmd_bench_device raw [--ip 127.0.0.1] [--port 0]   minimal UDP responder (the floor)
//   devcmd_bench_device serial-raw                        minimal serial responder on a pty
//
// The first line on standard output is the ready event of every simulated
// device program (`devcmd sim --json`'s, bench_util.h): a JSON line naming
// the UDP address or the pseudo-terminal. Then every line "stats" on
// standard input is answered with "STATS <commands> <cpu-ns>": the commands served so far and
// the processor time this process has used, so that the caller can tell the
// device's own cost per command. End of input ends the program.
//
// The simulated devices answer the benchmark VCIDs with status 0 and nine
// zero bytes (a 40-byte frame). The minimal responders answer every
// datagram, or every packet up to a terminator, with that same answer
// prepared once, from a blocking read: no parsing, no checking, no records.
// They are the device side's floor, to tell the simulator's own cost apart. Firmware chunks are checked for
// their body length and SeqNum order; a chunk out of order is answered with status 1. The devices' records
// are cleared as they go, so memory stays flat. The simulated modes stay
// here rather than in `devcmd sim`, whose echoing devices and reassembling
// firmware sinks answer and work differently: the figures would measure
// another device.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pty.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_util.h"
#include "sim/device.h"
#include "sim/serial_device.h"
#include "sim/udp_device.h"

namespace {

using devcmd::bench::kAnswerBody;
using devcmd::bench::kCmdVcid;
using devcmd::bench::kFirmVcid;

std::atomic<uint64_t> gCommands{0};
std::atomic<uint64_t> gOutOfOrder{0};

int64_t CpuNs() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    auto ns = [](const timeval& t) { return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_usec * 1000; };
    return ns(ru.ru_utime) + ns(ru.ru_stime);
}

// Answers firmware chunks and plain commands; `clear` forgets the carrier's
// records every so often (called outside the device's locks).
template <typename Clear>
void InstallHandlers(devcmd::sim::Device& dev, Clear clear) {
    auto nextSeq = std::make_shared<uint32_t>(0);
    dev.SetHandler(static_cast<uint16_t>(kFirmVcid), [nextSeq, clear](const devcmd::sim::Command& c) {
        std::vector<uint8_t> body(kAnswerBody, 0);
        const uint64_t n = gCommands.fetch_add(1) + 1;
        if (c.body.size() != 1032 && c.body.size() != 1040) {
            body[0] = 1;
            gOutOfOrder.fetch_add(1);
        } else {
            const uint32_t seq = c.body[0] | (c.body[1] << 8);
            const bool more = c.body[2] != 0;
            // A resend of the chunk just taken is fine; anything else must
            // be the next SeqNum, or 0 (a new segment).
            if (seq != 0 && seq != *nextSeq && seq + 1 != *nextSeq) {
                body[0] = 1;
                gOutOfOrder.fetch_add(1);
            }
            *nextSeq = more ? seq + 1 : 0;
        }
        if (n % 512 == 0) clear();
        return body;
    });
    dev.SetHandler(static_cast<uint16_t>(kCmdVcid), [clear](const devcmd::sim::Command&) {
        const uint64_t n = gCommands.fetch_add(1) + 1;
        if (n % 512 == 0) clear();
        return std::vector<uint8_t>(kAnswerBody, 0);
    });
}

void ServeStdin() {
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line == "stats") {
            std::printf("STATS %llu %lld %llu\n", static_cast<unsigned long long>(gCommands.load()),
                        static_cast<long long>(CpuNs()), static_cast<unsigned long long>(gOutOfOrder.load()));
            std::fflush(stdout);
        }
    }
}

// The answer of every device here: status 0 and nine zero bytes, as a whole
// frame (lead-in included), built on its own terms for the responders.
std::vector<uint8_t> AnswerFrame() {
    std::vector<uint8_t> f(30 + kAnswerBody, 0);
    const uint8_t marker[8] = {0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xab};
    std::memcpy(f.data() + 2, marker, sizeof marker);
    f[10] = 0x03;
    f[12] = static_cast<uint8_t>(kAnswerBody + 16);
    f[14] = 0x01;
    f[15] = 0xf0;
    f[18] = static_cast<uint8_t>(kAnswerBody + 8);
    f[26] = static_cast<uint8_t>(kFirmVcid & 0xff);
    f[27] = static_cast<uint8_t>(kFirmVcid >> 8);
    return f;
}

// A minimal UDP responder: each datagram is answered with the prepared
// 40-byte frame from a blocking socket, nothing else done.
int RunRaw(const std::string& ip, uint16_t port) {
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        std::perror("raw bind");
        return 1;
    }
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    std::printf("%s\n", devcmd::bench::ReadyUdpLine(ip.c_str(), ntohs(a.sin_port)).c_str());
    std::fflush(stdout);
    std::thread server([s] {
        uint8_t buf[2048];
        const std::vector<uint8_t> answer = AnswerFrame();
        for (;;) {
            sockaddr_in from{};
            socklen_t fl = sizeof from;
            const ssize_t n = recvfrom(s, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
            if (n < 0) {
                if (errno == EINTR) continue;
                return;
            }
            gCommands.fetch_add(1);
            sendto(s, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), fl);
        }
    });
    server.detach();
    ServeStdin();
    return 0;
}

// A minimal serial responder on a pty: every terminator read is answered
// with the prepared answer in the serial link framing (made once by the
// simulator's encoder).
int RunSerialRaw() {
    int master = -1;
    int slave = -1;
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
        std::perror("openpty");
        return 1;
    }
    termios t{};
    tcgetattr(slave, &t);
    cfmakeraw(&t);
    tcsetattr(slave, TCSANOW, &t);
    fcntl(master, F_SETFD, FD_CLOEXEC);
    fcntl(slave, F_SETFD, FD_CLOEXEC);
    const char* name = ttyname(slave);
    if (name == nullptr || std::strncmp(name, "/dev/", 5) != 0) return 1;
    std::printf("%s\n", devcmd::bench::ReadySerialLine(name + 5).c_str());
    std::fflush(stdout);
    std::thread server([master] {
        const std::vector<uint8_t> line = devcmd::sim::EncodeSerialPacket(AnswerFrame());
        uint8_t buf[4096];
        for (;;) {
            const ssize_t n = read(master, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            for (ssize_t i = 0; i < n; ++i) {
                if (buf[i] != 0xa2) continue;
                gCommands.fetch_add(1);
                if (write(master, line.data(), line.size()) < 0) return;
            }
        }
    });
    server.detach();
    ServeStdin();
    // The slave stays open for the life of the program, so that the host's
    // closing of the port between chunks never hangs the line up.
    close(slave);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s udp|serial|raw [--ip A] [--port P]\n", argv[0]);
        return 2;
    }
    const std::string mode = argv[1];
    const devcmd::bench::Args args(argc, argv, 2);
    const std::string ip = args.Str("ip", "127.0.0.1");
    const auto port = static_cast<uint16_t>(args.Int("port", 0));
    if (mode == "raw") return RunRaw(ip, port);
    if (mode == "serial-raw") return RunSerialRaw();
    if (mode == "udp") {
        devcmd::sim::UdpDevice dev;
        InstallHandlers(dev.device(), [&dev] { dev.ClearRecords(); });
        if (!dev.Start(ip, port)) {
            std::perror("udp device");
            return 1;
        }
        std::printf("%s\n", devcmd::bench::ReadyUdpLine(dev.Ip().c_str(), dev.Port()).c_str());
        std::fflush(stdout);
        ServeStdin();
        dev.Stop();
        return 0;
    }
    if (mode == "serial") {
        devcmd::sim::SerialDevice dev;
        InstallHandlers(dev.device(), [&dev] {
            dev.ClearLine();
            dev.device().ClearReceived();
        });
        if (!dev.Start()) {
            std::perror("serial device");
            return 1;
        }
        std::printf("%s\n", devcmd::bench::ReadySerialLine(dev.PortName()).c_str());
        std::fflush(stdout);
        ServeStdin();
        dev.Stop();
        return 0;
    }
    std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
    return 2;
}
