// The minimal responders: the device side's floor, beside the simulated
// devices (`devcmd sim`), in a process of their own.
//
//   devcmd_bench_responder udp [--ip 127.0.0.1] [--port 0] [--answer-body 10]
//   devcmd_bench_responder serial                          on a new pty
//
// Each answers every datagram, or every packet up to a terminator, with one
// answer prepared at the start, from a blocking read: no parsing, no
// checking, no records. That is as little as a device can do, so that the
// simulator's own cost can be told apart. The answer is a frame with status
// 0 and zero bytes after it, --answer-body bytes of body in all (10 by
// default: a 40-byte frame; 1011 answers as long a frame as the simulator's
// echo of a 1010-byte command body).
//
// The first line on standard output is the ready event, as `devcmd sim
// --json` writes it (bench_util.h): a JSON line naming the UDP address or the
// pseudo-terminal. The end of standard input ends the program. Their
// processor time is read from outside (the driver), as the simulator's is.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_util.h"
#include "sim/serial_device.h"

namespace {

using devcmd::bench::kFirmVcid;

// Returns once standard input has ended.
void WaitForEndOfInput() {
    char buf[256];
    for (;;) {
        const ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
        if (n == 0 || (n < 0 && errno != EINTR)) return;
    }
}

// The answer: status 0 and zeros.
std::vector<uint8_t> AnswerFrame(size_t body) {
    return devcmd::bench::PlainFrame(body, kFirmVcid, 0);
}

int RunUdp(const std::string& ip, uint16_t port, size_t body) {
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        std::perror("udp bind");
        return 1;
    }
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    std::printf("%s\n", devcmd::bench::ReadyUdpLine(ip.c_str(), ntohs(a.sin_port)).c_str());
    std::fflush(stdout);
    std::thread server([s, body] {
        uint8_t buf[2048];
        const std::vector<uint8_t> answer = AnswerFrame(body);
        for (;;) {
            sockaddr_in from{};
            socklen_t fl = sizeof from;
            const ssize_t n = recvfrom(s, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
            if (n < 0) {
                if (errno == EINTR) continue;
                return;
            }
            sendto(s, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), fl);
        }
    });
    server.detach();
    WaitForEndOfInput();
    return 0;
}

// Every terminator read is answered with the prepared answer in the serial
// packet framing (made once by the simulator's encoder).
int RunSerial(size_t body) {
    int master = -1;
    int slave = -1;
    if (!devcmd::bench::OpenRawPty(&master, &slave)) {
        std::perror("openpty");
        return 1;
    }
    const char* name = ttyname(slave);
    if (name == nullptr || std::strncmp(name, "/dev/", 5) != 0) return 1;
    std::printf("%s\n", devcmd::bench::ReadySerialLine(name + 5).c_str());
    std::fflush(stdout);
    std::thread server([master, body] {
        const std::vector<uint8_t> line = devcmd::sim::EncodeSerialPacket(AnswerFrame(body));
        uint8_t buf[4096];
        for (;;) {
            const ssize_t n = read(master, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            for (ssize_t i = 0; i < n; ++i) {
                if (buf[i] != 0xa2) continue;
                if (write(master, line.data(), line.size()) < 0) return;
            }
        }
    });
    server.detach();
    WaitForEndOfInput();
    // The slave stays open for the life of the program, so that the host's
    // closing of the port between chunks never hangs the line up.
    close(slave);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s udp|serial [--ip A] [--port P] [--answer-body N]\n", argv[0]);
        return 2;
    }
    const std::string mode = argv[1];
    const devcmd::bench::Args args(argc, argv, 2);
    const std::string ip = args.Str("ip", "127.0.0.1");
    const auto port = static_cast<uint16_t>(args.Int("port", 0));
    const int64_t body = args.Int("answer-body", static_cast<int64_t>(devcmd::bench::kAnswerBody));
    if (body < 4 || body > 1440) {
        std::fprintf(stderr, "--answer-body: 4..1440\n");
        return 2;
    }
    if (mode == "udp") return RunUdp(ip, port, static_cast<size_t>(body));
    if (mode == "serial") return RunSerial(static_cast<size_t>(body));
    std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
    return 2;
}
