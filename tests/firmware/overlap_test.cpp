// The sockets of an upload's chunk stream are set up while the previous
// chunk's answer is awaited: every exchange still has a socket of its own,
// but the next one is ready before it is needed, and a preparation that
// fails leaves no trace.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/state.h"
#include "devcmd.h"
#include "protocol/socket_overlap.h"
#include "sim/firmware_sink.h"
#include "sim/udp_device.h"
#include "tests/support/descriptors.h"
#include "tests/support/test_images.h"

namespace devcmd {
namespace {

constexpr uint16_t kVcid = 0x7001;  // a class without trailers

// UDP sockets of this host connected to `port` on 127.0.0.1 (the host's
// exchange sockets; the device's own socket is not connected).
int ConnectedTo(uint16_t port) {
    std::ifstream in("/proc/net/udp");
    std::string line;
    std::getline(in, line);  // heading
    int n = 0;
    char want[32];
    std::snprintf(want, sizeof want, "0100007F:%04X", port);
    while (std::getline(in, line)) {
        // "sl local_address rem_address ...": the third column.
        char sl[16];
        char local[32];
        char remote[32];
        if (std::sscanf(line.c_str(), "%15s %31s %31s", sl, local, remote) == 3 &&
            std::strcmp(remote, want) == 0)
            ++n;
    }
    return n;
}

// A device whose firmware sink waits a little before each chunk is taken, so
// that the host has done what it does after a send, and counts meanwhile the
// host's sockets connected to it.
class Overlap : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(dev.Start("127.0.0.1", 0));
        dev.device().SetHandler(kVcid, [this](const sim::Command& c) {
            std::this_thread::sleep_for(std::chrono::milliseconds(waitMs.load()));
            // A slow host (an emulator) may still be busy with what follows
            // its send: give it up to 300 ms (within the upload's time-out)
            // to reach the sockets it should hold, and record what it holds
            // then.
            int n = ConnectedTo(dev.Port());
            for (int i = 0; i < 30 && n != expect.load() && waitMs.load() > 0; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                n = ConnectedTo(dev.Port());
            }
            {
                std::lock_guard lock(mu);
                counts.push_back(n);
            }
            return sink.Take(c.body);
        });
        std::snprintf(ep.localIp, sizeof ep.localIp, "127.0.0.1");
        std::snprintf(ep.remoteIp, sizeof ep.remoteIp, "127.0.0.1");
        ep.remotePort = dev.Port();
    }

    int Upload(std::vector<uint8_t>& image) {
        CmdReq r{};
        r.vcid = kVcid;
        r.cmd = image.data();
        r.cmdLen = static_cast<int32_t>(image.size());
        r.resp = resp;
        r.respLen = sizeof resp;
        r.retry = 2;
        r.timeout = 500;
        return FirmUp(&r, &ep);
    }

    std::vector<uint16_t> ChunkPorts() const {
        std::vector<uint16_t> ports;
        for (const auto& d : dev.Datagrams()) ports.push_back(d.fromPort);
        return ports;
    }

    sim::UdpDevice dev;
    sim::FirmwareSink sink{kVcid};
    EtherParam ep{};
    uint8_t resp[64] = {};
    std::atomic<int> waitMs{10};
    std::atomic<int> expect{2};  // sockets the host should hold meanwhile
    std::mutex mu;
    std::vector<int> counts;
};

TEST_F(Overlap, TheNextChunksSocketIsReadyWhileTheAnswerIsAwaited) {
    std::vector<uint8_t> image = RandomImage(6 * 1024 + 100, 1);
    ASSERT_EQ(Upload(image), 0) << GetErr();
    EXPECT_EQ(sink.Image(), image);
    const std::vector<uint16_t> ports = ChunkPorts();
    ASSERT_EQ(ports.size(), 7u);
    // A socket of its own for every chunk.
    EXPECT_EQ(std::set<uint16_t>(ports.begin(), ports.end()).size(), ports.size());
    // While chunk n is with the device, the host holds its socket and the
    // one set up for chunk n+1; chunk n-1's socket went once n had been sent.
    std::lock_guard lock(mu);
    ASSERT_EQ(counts.size(), 7u);
    for (size_t i = 0; i < counts.size(); ++i) EXPECT_EQ(counts[i], 2) << "chunk " << i;
    EXPECT_EQ(ConnectedTo(dev.Port()), 0);
}

TEST_F(Overlap, AFixedLocalPortKeepsOneSocketAtATime) {
    // A port of the platform's choice that is free now.
    const int probe = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    getsockname(probe, reinterpret_cast<sockaddr*>(&a), &len);
    close(probe);
    ep.localPort = ntohs(a.sin_port);
    expect = 1;

    std::vector<uint8_t> image = RandomImage(3 * 1024, 2);
    ASSERT_EQ(Upload(image), 0) << GetErr();
    for (uint16_t p : ChunkPorts()) EXPECT_EQ(p, ep.localPort);
    std::lock_guard lock(mu);
    ASSERT_EQ(counts.size(), 3u);
    for (int c : counts) EXPECT_EQ(c, 1);
}

TEST_F(Overlap, ResendsOfAChunkLeaveFromItsOwnSocket) {
    // The second chunk's first answer comes too late: it is sent again, from
    // the same socket, and the third chunk still gets a socket of its own.
    sink.DelayChunk(1, 150);
    waitMs = 0;
    std::vector<uint8_t> image = RandomImage(3 * 1024, 3);
    CmdReq r{};
    r.vcid = kVcid;
    r.cmd = image.data();
    r.cmdLen = static_cast<int32_t>(image.size());
    r.resp = resp;
    r.respLen = sizeof resp;
    r.retry = 3;
    r.timeout = 60;
    ASSERT_EQ(FirmUp(&r, &ep), 0) << GetErr();
    const std::vector<uint16_t> ports = ChunkPorts();
    ASSERT_GE(ports.size(), 4u);
    EXPECT_NE(ports[0], ports[1]);
    size_t k = 1;
    while (k < ports.size() && ports[k] == ports[1]) ++k;
    EXPECT_GE(k, 3u);  // at least one resend of the second chunk
    ASSERT_LT(k, ports.size());
    EXPECT_NE(ports[k], ports[1]);
    EXPECT_NE(ports[k], ports[0]);
}

// Descriptors this process holds: the lowest numbers free are where new ones go.
using testsupport::OpenDescriptors;

TEST_F(Overlap, APreparationThatFailsIsRedoneWhereItsExchangeIsAndLeavesNoTrace) {
    // Room for one socket only: no chunk's successor can be set up ahead, so
    // every exchange sets its socket up itself, after the previous one's
    // socket has gone, exactly as without the overlap.
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizers' runtime opens descriptors of its own, which one free slot cannot hold";
#endif
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    std::vector<int> fillers;
    const int nul = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(nul, 0);
    int highest = 0;
    for (int fd : OpenDescriptors()) highest = std::max(highest, fd);
    const std::set<int> used = [] {
        const std::vector<int> v = OpenDescriptors();
        return std::set<int>(v.begin(), v.end());
    }();
    for (int fd = 0; fd <= highest; ++fd) {
        if (used.count(fd) == 0) fillers.push_back(dup2(nul, fd));
    }
    rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(highest + 2);  // one descriptor free
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);

    waitMs = 0;
    std::vector<uint8_t> image = RandomImage(4 * 1024, 4);
    const int rc = Upload(image);
    const int32_t code = ErrCode;
    const std::string message = GetErr();
    setrlimit(RLIMIT_NOFILE, &saved);
    for (int fd : fillers) close(fd);
    close(nul);

    EXPECT_EQ(rc, 0) << message;
    EXPECT_EQ(sink.Image(), image);
    // The failed preparations left nothing in the error state: what is
    // there is the exchanges' own (the last zero-wait read that found
    // nothing), as without them.
    EXPECT_NE(code, kErrSockOpen);
    EXPECT_EQ(message.find("Ether Socket can't be opened"), std::string::npos) << message;
    const std::vector<uint16_t> ports = ChunkPorts();
    EXPECT_EQ(std::set<uint16_t>(ports.begin(), ports.end()).size(), 4u);
}

TEST(OverlapStream, AFailedPreparationLeavesTheErrorStateAsItWasAndNoSocket) {
    EtherParam p{};
    std::snprintf(p.localIp, sizeof p.localIp, "300.1.2.3");  // refused by the set-up
    std::snprintf(p.remoteIp, sizeof p.remoteIp, "127.0.0.1");
    p.remotePort = 9;
    const std::vector<int> before = OpenDescriptors();
    SetErr(12345, "before the preparation");
    SocketOverlap stream;
    {
        const SocketOverlap::Scope scope(stream, &p);
        ASSERT_EQ(SocketOverlap::For(&p, 1, true), &stream);
        const int32_t state[1] = {0};
        stream.RequestsSent(state, 0, 1);
        EXPECT_EQ(ErrCode, 12345);
        EXPECT_STREQ(GetErr(), "before the preparation");
        int32_t sock = -1;
        EXPECT_FALSE(stream.TakePrepared(0, &sock));
    }
    EXPECT_EQ(OpenDescriptors(), before);
}

TEST(OverlapStream, OnlyTheLinksOwnExchangesWithPlatformPortsTakePart) {
    EtherParam p{};
    EtherParam other{};
    SocketOverlap stream;
    EXPECT_EQ(SocketOverlap::For(&p, 1, true), nullptr);  // no stream on this thread
    {
        const SocketOverlap::Scope scope(stream, &p);
        EXPECT_EQ(SocketOverlap::For(&p, 1, true), &stream);
        EXPECT_EQ(SocketOverlap::For(&other, 1, true), nullptr);  // a host's own exchange
        EXPECT_EQ(SocketOverlap::For(&p, SocketOverlap::kMaxTargets + 1, true), nullptr);
        p.localPort = 4000;
        EXPECT_EQ(SocketOverlap::For(&p, 1, true), nullptr);
        p.localPort = 0;
        std::thread([&] { EXPECT_EQ(SocketOverlap::For(&p, 1, true), nullptr); }).join();
        EXPECT_EQ(SocketOverlap::For(&p, 1, false), nullptr);  // the exchange would end the library
    }
    EXPECT_EQ(SocketOverlap::For(&p, 1, true), nullptr);
}

}  // namespace
}  // namespace devcmd
