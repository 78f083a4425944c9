// The traffic that the dissector's live test captures: a simulated device on
// 127.0.0.1:<port>, with a relay to one simulated remote device, and through
// the library against it one command, one relayed command and three small
// firmware uploads (one with a trailer, one without, one relayed).
//
// Usage: dissector_traffic PORT IMAGE1 IMAGE2
//   IMAGE1 is uploaded with VCID 0x6031 (a class that carries trailers),
//   IMAGE2 with VCID 0x1000 (a class without), and then relayed to the
//   remote device with VCID 0xCD12 (header type 3).
// The values must match tests/dissector/test_live.py, which checks the
// decoded capture. Prints one line per operation; exits 1 on any failure.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "devcmd.h"
#include "sim/firmware_sink.h"
#include "sim/relay.h"
#include "sim/udp_device.h"
#include "tests/support/params.h"

namespace {

constexpr uint32_t kAccessId = 0x12345678;
constexpr uint32_t kCmdVcid = 0x1234;
constexpr uint32_t kRelayVcid = 0x0042;
constexpr uint32_t kFwTrailerVcid = 0x6031;
constexpr uint32_t kFwPlainVcid = 0x1000;
constexpr uint32_t kFwRelayedVcid = 0xCD12;
// Loopback answers come in well under a millisecond; the margin is for a
// loaded machine (sanitizer builds, parallel tests).
constexpr int32_t kTimeoutMs = 2000;
constexpr int32_t kRetries = 2;

std::vector<unsigned char> ReadFile(const char* path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

CmdReq Request(uint32_t vcid, std::vector<unsigned char>& body, std::vector<unsigned char>& resp) {
    CmdReq req{};
    req.vcid = vcid;
    req.cmd = body.data();
    req.cmdLen = static_cast<int32_t>(body.size());
    req.resp = resp.data();
    req.respLen = static_cast<int32_t>(resp.size());
    req.retry = kRetries;
    req.timeout = kTimeoutMs;
    return req;
}

bool Report(const char* what, int rc) {
    if (rc == 0) {
        std::printf("%s: ok\n", what);
        return true;
    }
    std::printf("%s: failed %d: %s\n", what, rc, GetErr());
    return false;
}

// The device must have stored exactly the image sent, with no rule broken.
bool Stored(const char* what, const devcmd::sim::FirmwareSink& sink,
            const std::vector<unsigned char>& image) {
    for (const std::string& v : sink.Violations()) std::printf("%s: device noted: %s\n", what, v.c_str());
    if (!sink.Complete() || !sink.Violations().empty() || sink.Image() != image) {
        std::printf("%s: the device did not store the image\n", what);
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s PORT IMAGE1 IMAGE2\n", argv[0]);
        return 2;
    }
    const auto port = static_cast<uint16_t>(std::atoi(argv[1]));
    std::vector<unsigned char> image1 = ReadFile(argv[2]);
    std::vector<unsigned char> image2 = ReadFile(argv[3]);
    if (port == 0 || image1.empty() || image2.empty()) {
        std::fprintf(stderr, "bad port or unreadable image\n");
        return 2;
    }

    devcmd::sim::UdpDevice attached;
    if (!attached.Start("127.0.0.1", port)) {
        std::fprintf(stderr, "cannot start the simulated device on port %u\n", port);
        return 2;
    }
    devcmd::sim::Device remote;
    devcmd::sim::Relay relay;
    relay.AttachTo(attached.device());
    const devcmd::sim::Relay::Address address{1, 2, 3, 4, 5, 6, 7, 8};
    relay.AddRemote(address, remote);
    devcmd::sim::FirmwareSink sink1(kFwTrailerVcid), sink2(kFwPlainVcid), sink3(kFwRelayedVcid);
    sink1.Attach(attached.device());
    sink2.Attach(attached.device());
    sink3.Attach(remote);

    const uint32_t id = kAccessId;
    AccessIdSetup(&id);
    const EtherParam ep = testsupport::UdpParams("127.0.0.1", port, "127.0.0.1");
    std::vector<unsigned char> resp(1600);
    bool ok = true;

    std::vector<unsigned char> body{1, 2, 3, 4};
    CmdReq cmd = Request(kCmdVcid, body, resp);
    ok &= Report("command", CmdEther(&cmd, &ep));

    std::vector<unsigned char> inner{0xde, 0xad, 0xbe, 0xef};
    CmdReq rel = Request(kRelayVcid, inner, resp);
    RemoteAddr ra{};
    std::memcpy(ra.addr, address.data(), sizeof ra.addr);
    ok &= Report("relayed command", RemoteEther(&rel, &ep, &ra));

    // An upload may rearrange the image it is given: each gets a copy.
    std::vector<unsigned char> copy1 = image1, copy2 = image2, copy3 = image2;
    CmdReq fw1 = Request(kFwTrailerVcid, copy1, resp);
    ok &= Report("upload with trailer", FirmUp(&fw1, &ep)) && Stored("upload with trailer", sink1, image1);
    CmdReq fw2 = Request(kFwPlainVcid, copy2, resp);
    ok &= Report("upload without trailer", FirmUp(&fw2, &ep)) &&
          Stored("upload without trailer", sink2, image2);
    CmdReq fw3 = Request(kFwRelayedVcid, copy3, resp);
    ok &= Report("relayed upload", RemoteFirmUp(&fw3, &ep, &ra)) && Stored("relayed upload", sink3, image2);

    attached.Stop();
    return ok ? 0 : 1;
}
