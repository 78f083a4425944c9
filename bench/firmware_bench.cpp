// Firmware upload throughput against simulated devices on this host: one
// image of 1 MiB (two segments) over loopback UDP, relayed UDP and a
// pseudo-terminal, a few rounds each, with the sink's image checked.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "devcmd.h"
#include "sim/firmware_sink.h"
#include "sim/relay.h"
#include "sim/serial_device.h"
#include "sim/udp_device.h"

namespace {

// Uploads the same generated image over three transports and prints the best time for each. main
// builds a simulated device with a sink behind it, connects the client parameters to that device,
// and hands Run a callable that performs one upload. Run resets the sink, times the call and
// compares what the sink collected with the source. The sink must be attached and the device
// started before Run.
constexpr uint16_t kVcid = 0x1234;  // a class without trailers
constexpr size_t kImage = 1 << 20;
constexpr int kRounds = 3;

// The fixed seed gives the same bytes on each call, so the transports carry identical images and
// their times can be compared.
std::vector<uint8_t> Image() {
    std::vector<uint8_t> v(kImage);
    std::mt19937 rng(1);
    for (auto& b : v) b = static_cast<uint8_t>(rng());
    return v;
}

template <typename Upload>
void Run(const char* name, devcmd::sim::FirmwareSink& sink, Upload upload) {
    const std::vector<uint8_t> original = Image();
    // Starts above any plausible time, so the first good round replaces it.
    double best = 1e9;
    for (int round = 0; round < kRounds; ++round) {
        sink.Reset();
        // A fresh copy, because req.cmd points into it and the original must stay intact for the
        // comparison.
        std::vector<uint8_t> image = original;
        uint8_t resp[300];
        CmdReq req{};
        req.vcid = kVcid;
        req.cmd = image.data();
        req.cmdLen = static_cast<int32_t>(image.size());
        req.resp = resp;
        req.respLen = sizeof resp;
        req.retry = 2;
        req.timeout = 500;
        const auto t0 = std::chrono::steady_clock::now();
        const int rc = upload(&req);
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        // A failure line showing code 0 means that the call succeeded but the sink's bytes differ.
        // Returning ends this transport only.
        if (rc != 0 || sink.Image() != original) {
            std::printf("%-12s round %d failed: %d %s\n", name, round, rc, GetErr());
            return;
        }
        if (ms < best) best = ms;
    }
    // The image is 1 MiB, or 1024 chunks of 1024 bytes: a best of 50 ms prints 20.00 MiB/s and
    // 0.049 ms per chunk.
    std::printf("%-12s 1 MiB in %7.1f ms (best of %d), %6.2f MiB/s, %.3f ms per chunk\n", name, best, kRounds,
                1000.0 / best, best / 1024.0);
}

}  // namespace

int main() {
    using namespace devcmd::sim;
    {
        UdpDevice dev;
        FirmwareSink sink(kVcid);
        sink.Attach(dev.device());
        if (!dev.Start("127.0.0.1", 0)) return 1;
        EtherParam ep{};
        std::snprintf(ep.remoteIp, sizeof ep.remoteIp, "127.0.0.1");
        // Start was given port 0, so the real number is known only afterwards.
        ep.remotePort = dev.Port();
        Run("udp", sink, [&](CmdReq* r) { return FirmUp(r, &ep); });
    }
    {
        UdpDevice dev;
        Device remote;
        Relay relay;
        const Relay::Address addr = {1, 2, 3, 4, 5, 6, 7, 8};
        relay.AttachTo(dev.device());
        relay.AddRemote(addr, remote);
        FirmwareSink sink(kVcid);
        // The sink sits on the remote device, so the image reaches it only through the relay,
        // under the address that ra repeats.
        sink.Attach(remote);
        if (!dev.Start("127.0.0.1", 0)) return 1;
        EtherParam ep{};
        std::snprintf(ep.remoteIp, sizeof ep.remoteIp, "127.0.0.1");
        ep.remotePort = dev.Port();
        RemoteAddr ra{};
        std::memcpy(ra.addr, addr.data(), 8);
        Run("udp relayed", sink, [&](CmdReq* r) { return RemoteFirmUp(r, &ep, &ra); });
    }
    {
        SerialDevice dev;
        FirmwareSink sink(kVcid);
        sink.Attach(dev.device());
        if (!dev.Start()) return 1;
        SerialParam sp{};
        // The pseudo-terminal's name is read after Start, as the UDP port is.
        std::snprintf(sp.port, sizeof sp.port, "%s", dev.PortName().c_str());
        sp.baudRate = 115200;
        sp.byteSize = 8;
        std::snprintf(sp.parity, sizeof sp.parity, "NO");
        std::snprintf(sp.stopBits, sizeof sp.stopBits, "ONE");
        Run("serial (pty)", sink, [&](CmdReq* r) { return FirmUpSerial(r, &sp); });
    }
    return 0;
}
