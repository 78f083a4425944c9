// Other senders and fixed local ports: an exchange takes its answer only
// from its own device, and only once its request has gone.
//
//  - A sender on the host's network that knows a fixed local port floods it
//    with well-formed answers; a socket bound to that port holds them from
//    its bind on, and none may be taken for the answer of a silent device.
//  - What a set-up's socket holds before the connect, and what reaches it
//    after the connect but before the request went, answers nothing that
//    the exchange asked: a late answer to an earlier exchange is such a
//    datagram.
//  - Several devices sharing an address cannot share one fixed local port:
//    their answers would all come from the one address and port, to one of
//    the sockets. The parallel calls refuse that.
//
// The moment "after the connect, before the request" lasts microseconds; the
// tests make it last by wrapping connect() for this program (below), and put
// a datagram there from the device's own address and port.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/state.h"
#include "devcmd.h"
#include "sim/device.h"
#include "tests/support/para_targets.h"
#include "tests/support/params.h"
#include "tests/support/rig.h"
#include "tests/support/test_images.h"

namespace {

// ---------------------------------------------------------------------------
// The moment after a connect. While armed, the n-th successful connect() of
// a datagram socket to `peerPort` runs `inject` on that socket before
// connect() returns to the library.
// ---------------------------------------------------------------------------

struct AfterConnect {
    std::atomic<bool> armed{false};
    uint16_t peerPort = 0;
    int nth = 1;
    int seen = 0;
    void (*inject)(int fd) = nullptr;
};
AfterConnect gAfterConnect;

}  // namespace

extern "C" int connect(int fd, const sockaddr* addr, socklen_t len) {
    using Connect = int (*)(int, const sockaddr*, socklen_t);
    static const Connect real = reinterpret_cast<Connect>(dlsym(RTLD_NEXT, "connect"));
    const int r = real(fd, addr, len);
    if (r != 0 || !gAfterConnect.armed.load() || addr == nullptr || addr->sa_family != AF_INET) return r;
    const auto* in = reinterpret_cast<const sockaddr_in*>(addr);
    if (ntohs(in->sin_port) != gAfterConnect.peerPort || ++gAfterConnect.seen != gAfterConnect.nth) return r;
    gAfterConnect.armed = false;
    const int saved = errno;
    gAfterConnect.inject(fd);
    errno = saved;
    return r;
}

namespace {

constexpr uint16_t kVcid = 0x2001;  // a VCID class without trailers

sockaddr_in Loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// A UDP socket of the test, bound to 127.0.0.1:port (0: the system's choice).
struct Udp {
    explicit Udp(uint16_t port = 0) : fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        const sockaddr_in a = Loopback(port);
        ok = fd >= 0 && bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
    }
    ~Udp() {
        if (fd >= 0) close(fd);
    }
    Udp(const Udp&) = delete;
    Udp& operator=(const Udp&) = delete;
    uint16_t Port() const {
        sockaddr_in a{};
        socklen_t len = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        return ntohs(a.sin_port);
    }
    void SendTo(uint16_t port, const std::vector<uint8_t>& bytes) const {
        const sockaddr_in a = Loopback(port);
        sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&a), sizeof a);
    }
    int fd;
    bool ok = false;
};

uint16_t PortOf(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

bool WaitReadable(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, ms) == 1;
}

// A port of 127.0.0.1 that nothing holds, for the library to bind.
uint16_t FreePort() {
    const Udp probe;
    return probe.Port();
}

// An answer frame with this body, as any device (or anyone) can build it.
std::vector<uint8_t> AnswerFrame(std::vector<uint8_t> body) {
    return devcmd::sim::BuildFrame(kVcid, 0, body);
}

EtherParam FixedPort(uint16_t localPort, uint16_t devicePort) {
    EtherParam p = testsupport::UdpParams("127.0.0.1", devicePort, "127.0.0.1");
    p.localPort = localPort;
    return p;
}

// Another sender: well-formed answers with status 0 to 127.0.0.1:port, as
// fast as one socket sends them, until the object goes.
class Flood {
  public:
    explicit Flood(uint16_t port) : port_(port) {
        thread_ = std::thread([this] {
            const std::vector<uint8_t> frame = AnswerFrame({0, 0xF0, 0x0D, 0x00});
            while (!stop_) {
                from_.SendTo(port_, frame);
                sent_.fetch_add(1);
            }
        });
    }
    ~Flood() {
        stop_ = true;
        thread_.join();
    }
    uint64_t Sent() const { return sent_.load(); }

  private:
    const Udp from_;
    const uint16_t port_;
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> sent_{0};
    std::thread thread_;
};

// A device that answers every command with status 0 and the command's body,
// from its own socket, which the tests also use to send answers of their own.
class EchoDevice {
  public:
    EchoDevice() {
        thread_ = std::thread([this] {
            std::vector<uint8_t> buf(2048);
            while (!stop_) {
                if (!WaitReadable(sock.fd, 10)) continue;
                sockaddr_in from{};
                socklen_t len = sizeof from;
                const ssize_t n =
                    recvfrom(sock.fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
                if (n <= 0) continue;
                const auto cmd =
                    devcmd::sim::ParseFrame(std::span<const uint8_t>(buf.data(), static_cast<size_t>(n)));
                if (!cmd) continue;
                std::vector<uint8_t> body{0};
                body.insert(body.end(), cmd->body.begin(), cmd->body.end());
                const std::vector<uint8_t> answer = devcmd::sim::BuildFrame(cmd->vcid, cmd->accessId, body);
                sendto(sock.fd, answer.data(), answer.size(), 0, reinterpret_cast<const sockaddr*>(&from),
                       len);
                commands.fetch_add(1);
            }
        });
    }
    ~EchoDevice() {
        stop_ = true;
        thread_.join();
    }
    Udp sock;
    std::atomic<int> commands{0};

  private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// ---------------------------------------------------------------------------

TEST(OtherSenders, AFloodOfForgedAnswersToAFixedLocalPortIsNeverTaken) {
    // Before, about one exchange in three with a silent device "succeeded"
    // with a forged answer that had waited on the socket since its bind.
    const Udp silent;  // the device: it takes commands and never answers
    ASSERT_TRUE(silent.ok);
    EtherParam ether = FixedPort(FreePort(), silent.Port());
    const Flood flood(ether.localPort);
    while (flood.Sent() < 1000) std::this_thread::sleep_for(std::chrono::milliseconds(1));

    struct Case {
        const char* name;
        bool upload;
        int calls;
    };
    for (const Case& c : {Case{"CmdEther", false, 200}, Case{"FirmUp of 1 KiB", true, 100}}) {
        SCOPED_TRACE(c.name);
        int taken = 0;
        for (int n = 0; n < c.calls; ++n) {
            std::vector<uint8_t> body = c.upload ? RandomImage(1024, 7) : std::vector<uint8_t>{1, 2, 3, 4};
            std::vector<uint8_t> resp(1600);
            CmdReq req = testsupport::Request(kVcid, body, resp, 0, 5);
            const int rc = c.upload ? FirmUp(&req, &ether) : CmdEther(&req, &ether);
            if (rc == 0) {
                ++taken;
            } else {
                EXPECT_EQ(rc, 90017) << GetErr();
            }
        }
        EXPECT_EQ(taken, 0) << "of " << c.calls << " calls to a silent device";
    }
}

TEST(OtherSenders, WhatASocketHeldBeforeItsConnectIsNeverHandedOver) {
    // A host's own datagram socket, bound before it is connected: whoever
    // knew the port could queue datagrams on it. After ETHER_InitDev connects
    // it, nothing queued before is read (no request has gone on it, so
    // nothing there answers one); where the host connects the socket
    // itself, ETHER_RX still hands over only what its peer sent.
    struct Case {
        const char* name;
        bool byInitDev;
    };
    for (const Case& c : {Case{"ETHER_InitDev connects", true}, Case{"the host connects", false}}) {
        SCOPED_TRACE(c.name);
        const Udp peer;
        const Udp stranger;
        const int s = ETHER_OpenSock(0);
        ASSERT_GE(s, 0);
        const sockaddr_in any = Loopback(0);
        ASSERT_EQ(bind(s, reinterpret_cast<const sockaddr*>(&any), sizeof any), 0);
        for (int i = 0; i < 3; ++i) stranger.SendTo(PortOf(s), {'f', 'o', 'r', 'g', 'e', 'd'});
        peer.SendTo(PortOf(s), {'e', 'a', 'r', 'l', 'y'});
        ASSERT_TRUE(WaitReadable(s, 1000));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // loopback keeps the order

        const uint16_t peerPort = peer.Port();
        const uint16_t none = 0;
        if (c.byInitDev) {
            ASSERT_EQ(ETHER_InitDev("", &none, "127.0.0.1", &peerPort, s), 1) << GetErr();
        } else {
            const sockaddr_in to = Loopback(peerPort);
            ASSERT_EQ(connect(s, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
        }
        char buf[64] = {};
        int size = sizeof buf;
        if (!c.byInitDev) {
            ASSERT_EQ(ETHER_RX(buf, &size, s), 1) << GetErr();
            EXPECT_EQ(std::string(buf, static_cast<size_t>(size)), "early");
            size = sizeof buf;
        }
        EXPECT_EQ(ETHER_RX(buf, &size, s), 0);
        EXPECT_EQ(devcmd::ErrCode, 90047) << GetErr();
        EXPECT_EQ(size, 0);

        // What the peer sends from now on is read as ever.
        peer.SendTo(PortOf(s), {'a', 'n', 's', 'w', 'e', 'r'});
        ASSERT_TRUE(WaitReadable(s, 1000));
        size = sizeof buf;
        ASSERT_EQ(ETHER_RX(buf, &size, s), 1) << GetErr();
        EXPECT_EQ(std::string(buf, static_cast<size_t>(size)), "answer");
        EXPECT_EQ(ETHER_CloseSock(s), 1);
    }
}

// The device of the late-answer test, for the injection that runs inside
// connect().
EchoDevice* gDevice = nullptr;

TEST(OtherSenders, AnAnswerThatArrivesBeforeTheRequestWentIsNotTaken) {
    // A late answer to an earlier exchange, from the device's own address
    // and port, reaches the next exchange's socket after its connect and
    // before its request: it says "refused" (status 1). The exchange must
    // take the device's answer to its own request instead. With a fixed
    // local port every exchange binds the same port; with port 0 an upload
    // prepares the next chunk's socket while the device answers the current
    // chunk, so the datagram waits there for a whole exchange.
    EchoDevice device;
    ASSERT_TRUE(device.sock.ok);
    gDevice = &device;
    struct Case {
        const char* name;
        bool fixedPort;
        bool upload;
    };
    for (const Case& c :
         {Case{"CmdEther, fixed local port", true, false}, Case{"CmdEther, local port 0", false, false},
          Case{"FirmUp, fixed local port", true, true}, Case{"FirmUp, local port 0", false, true}}) {
        SCOPED_TRACE(c.name);
        EtherParam ether = FixedPort(c.fixedPort ? FreePort() : 0, device.sock.Port());
        // An upload of two chunks: the late answer reaches the second one.
        std::vector<uint8_t> body = c.upload ? RandomImage(1500, 3) : std::vector<uint8_t>{0x42, 1, 2, 3};
        std::vector<uint8_t> resp(1600);
        CmdReq req = testsupport::Request(kVcid, body, resp, 0, 500);
        gAfterConnect.peerPort = device.sock.Port();
        gAfterConnect.nth = c.upload ? 2 : 1;
        gAfterConnect.seen = 0;
        gAfterConnect.inject = [](int fd) {
            gDevice->sock.SendTo(PortOf(fd), AnswerFrame({1, 0xEE, 0xEE, 0xEE}));
            WaitReadable(fd, 1000);
        };
        gAfterConnect.armed = true;
        const int rc = c.upload ? FirmUp(&req, &ether) : CmdEther(&req, &ether);
        EXPECT_FALSE(gAfterConnect.armed) << "the late answer was never sent";
        gAfterConnect.armed = false;
        EXPECT_EQ(rc, 0) << GetErr();
        if (!c.upload) {
            EXPECT_EQ(req.respLen, 5);
            EXPECT_EQ(resp[0], 0) << "the late answer was taken";
            EXPECT_EQ(resp[1], 0x42);
        }
    }
    gDevice = nullptr;
}

// ---------------------------------------------------------------------------
// The shared address (root: the many-device rig)
// ---------------------------------------------------------------------------

class SharedAddressFixedPort : public devcmd::rig::RigTest, protected testsupport::ParaTargets {
  protected:
    devcmd::rig::RigOptions Options() const override {
        devcmd::rig::RigOptions o;
        o.devices = 4;
        return o;
    }
    void SetUp() override {
        RigTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        param = EtherParam{};
        std::snprintf(param.localIp, sizeof param.localIp, "%s", devcmd::rig::HostIp(0).c_str());
        param.localPort = 47123;
        std::snprintf(param.remoteIp, sizeof param.remoteIp, "%s", devcmd::rig::kSharedIp);
        param.remotePort = rig.DevicePort();
        devcmd::ArmContinue();
    }
    int Run(bool upload, int devices) {
        std::vector<MacAddr> targets;
        for (int i = 0; i < devices; ++i) targets.push_back(devcmd::rig::DeviceMac(i));
        Reset(targets, 1600, 0xee, 1472);
        image = RandomImage(upload ? 1024 : 4, 5);
        req = ParaCmdReq{};
        req.vcid = kVcid;
        req.cmd = image.data();
        req.cmdLen = static_cast<int32_t>(image.size());
        req.retry = 1;
        req.timeout = 200;
        SetLists(req);
        return upload ? ParaFirmUp(&req, &param) : ParaCmdEther(&req, &param);
    }
    size_t Received() {
        size_t n = 0;
        for (int i = 0; i < rig.Devices(); ++i) n += rig.Device(i).device().ReceivedCount();
        return n;
    }

    EtherParam param{};
    ParaCmdReq req{};
    std::vector<uint8_t> image;
};

TEST_F(SharedAddressFixedPort, ManyDevicesOnOneFixedPortAreRefusedBeforeAnythingIsSent) {
    // Every device's socket would hold the one port, and every answer comes
    // from the shared address and port: the platform hands them all to one
    // socket. Before, the devices that answered were reported with 90017
    // (and one of them could take a neighbour's answer).
    char inUse[32];
    std::snprintf(inUse, sizeof inUse, "Ether Bind %d", EADDRINUSE);
    for (bool upload : {false, true}) {
        SCOPED_TRACE(upload ? "ParaFirmUp" : "ParaCmdEther");
        EXPECT_EQ(Run(upload, 4), 90053);
        for (int32_t r : results) EXPECT_EQ(r, 90053);
        EXPECT_STREQ(GetErr(), inUse);
        EXPECT_EQ(Received(), 0u) << "nothing may be sent";
        for (const std::string& line : rig.HostNeighbours(devcmd::rig::kSharedIp))
            EXPECT_EQ(line.find("PERMANENT"), std::string::npos) << "steered: " << line;
    }
    // One device has the port to itself.
    for (bool upload : {false, true}) {
        SCOPED_TRACE(upload ? "ParaFirmUp, one device" : "ParaCmdEther, one device");
        EXPECT_EQ(Run(upload, 1), 0) << GetErr();
        EXPECT_EQ(results[0], 0);
    }
}

}  // namespace
