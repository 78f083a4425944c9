// devcmd_winsim: simulated devices for the Windows build's tests, run as a
// native Linux program beside Wine.
//
// The simulator is Linux code (BSD sockets, pseudo-terminals), so the
// Windows test programs cannot hold it in-process. This program holds:
//   - a UDP device on 127.0.0.1 (an ephemeral port),
//   - a serial device on a pseudo-terminal,
//   - an echo line: a second pseudo-terminal that sends back every byte it
//     receives, unchanged, for the raw serial primitives,
//   - a relay on both devices, with one remote device behind it at the
//     address 01 02 03 04 05 06 07 08,
// and a control socket: a UDP port on 127.0.0.1 that takes one text request
// per datagram and answers with one text datagram, so that a test under
// Wine can script the devices and read what they received.
//
// On start it prints its endpoints, one per line, then "ready":
//   udp <port>
//   serial <pty slave path>
//   echo <pty slave path>
//   control <port>
//   ready
// It runs until a "quit" request arrives, --lifetime seconds (default 900)
// have passed, or, with --watch-stdin, its standard input closes (so that it
// ends with the harness that started it, however that ends).
//
// Control requests (<dev> is udp, serial or remote):
//   ping                    -> pong
//   reset                   -> ok       forget records, scripts and uploads
//   sink <udp|serial> <hex> -> ok       a firmware sink for that VCID
//   image <udp|serial>      -> size=N crc=X segments=N complete=0|1
//                                          violations=N chunks=N
//   count <dev>             -> N        commands received
//   last <dev>              -> vcid=X access=X len=N body=HEX (first 64 bytes)
//   silent <dev> <n>        -> ok       the next n commands get no answer
//   echoed                  -> N        bytes the echo line has sent back
//   quit                    -> bye
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sim/device.h"
#include "sim/firmware_sink.h"
#include "sim/relay.h"
#include "sim/serial_device.h"
#include "sim/udp_device.h"

namespace {

using devcmd::sim::Action;
using devcmd::sim::Device;
using devcmd::sim::FirmwareSink;
using devcmd::sim::Relay;

constexpr Relay::Address kRemoteAddress = {1, 2, 3, 4, 5, 6, 7, 8};

// A pseudo-terminal whose far side sends back every byte it receives.
class EchoLine {
  public:
    ~EchoLine() { Stop(); }

    bool Start() {
        if (openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) return false;
        termios t{};
        if (tcgetattr(slave_, &t) == 0) {
            cfmakeraw(&t);
            tcsetattr(slave_, TCSANOW, &t);
        }
        fcntl(master_, F_SETFD, FD_CLOEXEC);
        fcntl(slave_, F_SETFD, FD_CLOEXEC);
        char name[64] = {};
        if (ttyname_r(slave_, name, sizeof name) != 0) return false;
        path_ = name;
        thread_ = std::thread([this] { Run(); });
        return true;
    }

    void Stop() {
        stopping_ = true;
        if (thread_.joinable()) thread_.join();
        // The slave stays open for the line's whole life, so that the master
        // never sees the hang-up of a host that opens and closes the port.
        if (slave_ >= 0) close(slave_);
        if (master_ >= 0) close(master_);
        slave_ = master_ = -1;
    }

    const std::string& Path() const { return path_; }
    size_t Echoed() const { return echoed_; }

  private:
    void Run() {
        uint8_t buf[4096];
        while (!stopping_) {
            pollfd p{master_, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0 || !(p.revents & POLLIN)) continue;
            const ssize_t n = read(master_, buf, sizeof buf);
            if (n <= 0) continue;
            ssize_t done = 0;
            while (done < n) {
                const ssize_t w = write(master_, buf + done, static_cast<size_t>(n - done));
                if (w <= 0) break;
                done += w;
            }
            echoed_ += static_cast<size_t>(done);
        }
    }

    int master_ = -1;
    int slave_ = -1;
    std::string path_;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    std::atomic<size_t> echoed_{0};
};

std::string Hex(const std::vector<uint8_t>& bytes, size_t max) {
    std::string out;
    char b[3];
    for (size_t i = 0; i < bytes.size() && i < max; ++i) {
        std::snprintf(b, sizeof b, "%02x", bytes[i]);
        out += b;
    }
    return out;
}

struct Host {
    devcmd::sim::UdpDevice udp;
    devcmd::sim::SerialDevice serial;
    Device remote;
    Relay udpRelay;
    Relay serialRelay;
    EchoLine echo;
    // Every sink made stays alive: a device keeps a handler that points at it.
    std::vector<std::unique_ptr<FirmwareSink>> sinks;
    FirmwareSink* udpSink = nullptr;
    FirmwareSink* serialSink = nullptr;

    Device* DeviceNamed(const std::string& name) {
        if (name == "udp") return &udp.device();
        if (name == "serial") return &serial.device();
        if (name == "remote") return &remote;
        return nullptr;
    }

    std::string Handle(const std::string& request, bool* quit) {
        std::istringstream in(request);
        std::string verb;
        std::string dev;
        in >> verb >> dev;
        if (verb == "ping") return "pong";
        if (verb == "quit") {
            *quit = true;
            return "bye";
        }
        if (verb == "echoed") return std::to_string(echo.Echoed());
        if (verb == "reset") {
            for (Device* d : {&udp.device(), &serial.device(), &remote}) {
                d->ClearScript();
                d->ClearReceived();
            }
            udp.ClearRecords();
            serial.ClearLine();
            for (auto& s : sinks) s->Reset();
            return "ok";
        }
        if (verb == "sink") {
            std::string vcidText;
            in >> vcidText;
            const unsigned long vcid = std::strtoul(vcidText.c_str(), nullptr, 16);
            if ((dev != "udp" && dev != "serial") || vcid == 0 || vcid > 0xFFFF)
                return "error: sink udp|serial VCID";
            sinks.push_back(std::make_unique<FirmwareSink>(static_cast<uint16_t>(vcid)));
            sinks.back()->Attach(*DeviceNamed(dev));
            (dev == "udp" ? udpSink : serialSink) = sinks.back().get();
            return "ok";
        }
        if (verb == "image") {
            FirmwareSink* s = dev == "udp" ? udpSink : dev == "serial" ? serialSink : nullptr;
            if (s == nullptr) return "error: no sink on " + dev;
            const std::vector<uint8_t> image = s->Image();
            char out[160];
            std::snprintf(out, sizeof out,
                          "size=%zu crc=%08x segments=%zu complete=%d violations=%zu chunks=%zu",
                          image.size(), FirmwareSink::Crc32(image), s->Segments().size(),
                          s->Complete() ? 1 : 0, s->Violations().size(), s->ChunksTaken());
            return out;
        }
        Device* d = DeviceNamed(dev);
        if (d == nullptr) return "error: unknown request: " + request;
        if (verb == "count") return std::to_string(d->ReceivedCount());
        if (verb == "last") {
            const auto received = d->Received();
            if (received.empty()) return "none";
            const auto& c = received.back();
            char head[80];
            std::snprintf(head, sizeof head, "vcid=%04x access=%08x len=%zu body=", c.vcid, c.accessId,
                          c.body.size());
            return head + Hex(c.body, 64);
        }
        if (verb == "silent") {
            int n = 0;
            in >> n;
            if (n < 1 || n > 10000) return "error: silent <dev> N";
            Action a;
            a.kind = Action::Kind::kSilent;
            d->Script(a, n);
            return "ok";
        }
        return "error: unknown request: " + request;
    }
};

int OpenControl(uint16_t* port) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
        close(fd);
        return -1;
    }
    *port = ntohs(sa.sin_port);
    return fd;
}

}  // namespace

int main(int argc, char** argv) {
    int lifetime = 900;
    bool stdinOpen = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--lifetime") == 0 && i + 1 < argc) {
            lifetime = std::atoi(argv[++i]);
        } else if (std::strcmp(argv[i], "--watch-stdin") == 0) {
            stdinOpen = true;
        } else {
            std::fprintf(stderr, "usage: %s [--lifetime SECONDS] [--watch-stdin]\n", argv[0]);
            return 2;
        }
    }

    Host host;
    if (!host.udp.Start("127.0.0.1", 0)) {
        std::perror("devcmd_winsim: UDP device");
        return 1;
    }
    if (!host.serial.Start()) {
        std::fprintf(stderr, "devcmd_winsim: no pseudo-terminal for the serial device\n");
        return 1;
    }
    if (!host.echo.Start()) {
        std::fprintf(stderr, "devcmd_winsim: no pseudo-terminal for the echo line\n");
        return 1;
    }
    host.udpRelay.AttachTo(host.udp.device());
    host.udpRelay.AddRemote(kRemoteAddress, host.remote);
    host.serialRelay.AttachTo(host.serial.device());
    host.serialRelay.AddRemote(kRemoteAddress, host.remote);

    uint16_t controlPort = 0;
    const int control = OpenControl(&controlPort);
    if (control < 0) {
        std::perror("devcmd_winsim: control socket");
        return 1;
    }

    std::printf("udp %u\nserial /dev/%s\necho %s\ncontrol %u\nready\n", host.udp.Port(),
                host.serial.PortName().c_str(), host.echo.Path().c_str(), controlPort);
    std::fflush(stdout);

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(lifetime);
    bool quit = false;
    while (!quit && std::chrono::steady_clock::now() < deadline) {
        pollfd fds[2] = {{control, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
        const int r = poll(fds, stdinOpen ? 2 : 1, 200);
        if (r <= 0) continue;
        if (stdinOpen && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
            char b[256];
            const ssize_t n = read(STDIN_FILENO, b, sizeof b);
            if (n <= 0) break;  // the harness has gone
        }
        if (fds[0].revents & POLLIN) {
            char buf[512];
            sockaddr_in from{};
            socklen_t fromLen = sizeof from;
            const ssize_t n =
                recvfrom(control, buf, sizeof buf - 1, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
            if (n < 0) continue;
            buf[n] = '\0';
            std::string request(buf);
            while (!request.empty() && (request.back() == '\n' || request.back() == '\r')) request.pop_back();
            const std::string answer = host.Handle(request, &quit);
            sendto(control, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), fromLen);
        }
    }
    close(control);
    return 0;
}
