/*
 * Answers text requests that script the simulated devices and read back what they received. Open
 * must succeed before Serve, as it creates the loopback socket and learns its port. Serve takes at
 * most one datagram per call, passes its text to Handle and sends the returned string to the
 * sender. Handle does no socket work; it acts on the devices and remembers in lastSink_ which VCID
 * a later "image" request means.
 */
#include "simhost/control.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <vector>

namespace devcmd::tool {

namespace {

// The limit counts bytes, not digits: 0a ff 10 with a limit of 2 gives "0aff".
std::string Hex(const std::vector<uint8_t>& bytes, size_t max) {
    std::string out;
    char b[3];
    for (size_t i = 0; i < bytes.size() && i < max; ++i) {
        std::snprintf(b, sizeof b, "%02x", bytes[i]);
        out += b;
    }
    return out;
}

// Gives nullptr both for an unknown name and for a UDP or serial device that is not set up, so
// Handle answers both cases with the same error.
sim::Device* DeviceNamed(SimDevices& devices, const std::string& name) {
    if (name == "udp") return devices.Udp() ? &devices.Udp()->device() : nullptr;
    if (name == "serial") return devices.Serial() ? &devices.Serial()->device() : nullptr;
    if (name == "remote") return devices.Remote(0);
    return nullptr;
}

}  // namespace

SimControl::~SimControl() {
    if (fd_ >= 0) close(fd_);
}

bool SimControl::Open(std::string* why) {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) {
        *why = std::string("cannot open the control socket: ") + std::strerror(errno);
        return false;
    }
    // The zeroed port field asks the kernel for a free port; getsockname then writes the chosen
    // one back into sa.
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
        *why = std::string("cannot bind the control socket on 127.0.0.1: ") + std::strerror(errno);
        // The reason is composed before this call because close may change errno.
        close(fd_);
        // Back to -1 so that the destructor does not close the same descriptor number a second
        // time.
        fd_ = -1;
        return false;
    }
    port_ = ntohs(sa.sin_port);
    return true;
}

// Does not wait: with no datagram queued, recvfrom fails at once and nothing is answered.
void SimControl::Serve(SimDevices& devices, const sim::EchoLine* echo, bool* quit) {
    // One byte is kept for the terminator, so a request holds at most 511 bytes and the rest of a
    // longer datagram is dropped.
    char buf[512];
    sockaddr_in from{};
    socklen_t fromLen = sizeof from;
    const ssize_t n =
        recvfrom(fd_, buf, sizeof buf - 1, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (n < 0) return;
    buf[n] = '\0';
    std::string request(buf);
    while (!request.empty() && (request.back() == '\n' || request.back() == '\r')) request.pop_back();
    const std::string answer = Handle(request, devices, echo, quit);
    sendto(fd_, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), fromLen);
}

std::string SimControl::Handle(const std::string& request, SimDevices& devices, const sim::EchoLine* echo,
                               bool* quit) {
    // A missing word leaves its string empty, so "ping" alone parses well and a bare "count" ends
    // at the unknown request error.
    std::istringstream in(request);
    std::string verb;
    std::string dev;
    in >> verb >> dev;
    if (verb == "ping") return "pong";
    if (verb == "quit") {
        *quit = true;
        return "bye";
    }
    if (verb == "echoed") return echo ? std::to_string(echo->Echoed()) : "error: no echo line";
    if (verb == "reset") {
        devices.Forget();
        return "ok";
    }
    if (verb == "sink") {
        std::string vcidText;
        in >> vcidText;
        // Base 16 takes the VCID with or without 0x: "2a" and "0x2a" both give 42. Text with no
        // hex digits gives 0, which the check below refuses together with values above 16 bits.
        const unsigned long vcid = std::strtoul(vcidText.c_str(), nullptr, 16);
        if ((dev != "udp" && dev != "serial") || vcid == 0 || vcid > 0xFFFF)
            return "error: sink udp|serial VCID";
        if (devices.FreshSink(dev, static_cast<uint16_t>(vcid)) == nullptr)
            return "error: no " + dev + " device";
        // Noted only once the sink exists, so a refused "sink" request leaves the previous choice
        // for "image" in place.
        lastSink_[dev] = static_cast<uint16_t>(vcid);
        return "ok";
    }
    if (verb == "image") {
        const auto at = lastSink_.find(dev);
        sim::FirmwareSink* s = at == lastSink_.end() ? nullptr : devices.Sink(dev, at->second);
        if (s == nullptr) return "error: no sink on " + dev;
        const std::vector<uint8_t> image = s->Image();
        char out[160];
        std::snprintf(out, sizeof out, "size=%zu crc=%08x segments=%zu complete=%d violations=%zu chunks=%zu",
                      image.size(), sim::FirmwareSink::Crc32(image), s->Segments().size(),
                      s->Complete() ? 1 : 0, s->Violations().size(), s->ChunksTaken());
        return out;
    }
    // The verbs above need no device or check it themselves; those below all work on d.
    sim::Device* d = DeviceNamed(devices, dev);
    if (d == nullptr) return "error: unknown request: " + request;
    if (verb == "count") return std::to_string(d->ReceivedTotal());
    if (verb == "kept") return std::to_string(d->ReceivedCount());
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
        // A count that does not parse is set to 0, and one too large for int to the largest int,
        // so the range check refuses both.
        int n = 0;
        in >> n;
        if (n < 1 || n > 10000) return "error: silent <dev> N";
        sim::Action a;
        a.kind = sim::Action::Kind::kSilent;
        d->Script(a, n);
        return "ok";
    }
    return "error: unknown request: " + request;
}

}  // namespace devcmd::tool
