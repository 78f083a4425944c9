// Allocation failure in every exported call. The program runs with the
// failing allocator preloaded (failing_alloc.c); each call runs on a new
// thread of its own, as a host's fresh worker thread makes it, with that
// thread's allocations refused one at a time and from each one on. The
// process must live through all of it, every call must end with a result of
// its kind, and a command or upload that reports success must have reached
// its device: a refusal is a failure, never a false success.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "core/state.h"
#include "devcmd.h"
#include "protocol/frame.h"
#include "sim/device.h"
#include "sim/firmware_sink.h"
#include "sim/relay.h"
#include "sim/serial_device.h"
#include "sim/udp_device.h"
#include "tests/hostile/alloc_sweep.h"
#include "tests/support/emulation.h"
#include "tests/support/para_targets.h"
#include "tests/support/params.h"
#include "tests/support/rig.h"
#include "tests/support/test_images.h"

namespace hostile {

ArmFn Arm() {
    return reinterpret_cast<ArmFn>(dlsym(RTLD_DEFAULT, "failing_alloc_arm"));
}
DisarmFn Disarm() {
    return reinterpret_cast<DisarmFn>(dlsym(RTLD_DEFAULT, "failing_alloc_disarm"));
}

}  // namespace hostile

namespace {

using hostile::Op;
using hostile::Sweep;

constexpr uint16_t kUploadVcid = 0x2001;
const devcmd::sim::Relay::Address kRemote = {1, 2, 3, 4, 5, 6, 7, 8};

// A library code or a platform error number: what a failing command or
// upload returns.
bool IsFailureCode(long r) {
    return (r >= 90001 && r <= 90099) || r == 91001 || (r > 0 && r < 4096);
}

// The names the shared library exports (cmake/devcmd.map), read from the map.
std::set<std::string> ExportedNames() {
    std::set<std::string> names;
    FILE* f = std::fopen(DEVCMD_EXPORT_MAP, "r");
    if (f == nullptr) return names;
    char word[128];
    bool global = false;
    while (std::fscanf(f, " %127[^; \t\n]", word) == 1) {
        const std::string w = word;
        if (w == "global:") global = true;
        if (w == "local:") global = false;
        if (global && w != "global:" && w != "{") names.insert(w);
        std::fscanf(f, ";");
    }
    std::fclose(f);
    return names;
}

// What the rig's test sweeps: the calls that steer or set static entries.
const char* const kRigSwept[] = {"SetARP", "ClrARP", "ParaCmdEther", "ParaFirmUp"};

std::set<std::string>& Swept() {
    static std::set<std::string> names;
    return names;
}

void SweepAll(const std::vector<Op>& ops) {
    for (const Op& op : ops) {
        Sweep(op);
        Swept().insert(op.name.substr(0, op.name.find(' ')));
    }
}

// A UDP device on loopback and a serial device on a pseudo-terminal, a relay
// in each to one remote device, and a firmware sink behind all three.
class Exhaustion : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_NE(hostile::Arm(), nullptr) << "the failing allocator is not preloaded";
        DEVCMD_SKIP_WITHOUT_TERMIOS2();
        ASSERT_TRUE(udp.Start("127.0.0.1", 0));
        ASSERT_TRUE(serial.Start());
        relay.AttachTo(udp.device());
        relay.AttachTo(serial.device());
        relay.AddRemote(kRemote, remote);
        sink.Attach(udp.device());
        sink.Attach(serial.device());
        sink.Attach(remote);
        std::memcpy(remoteAddr.addr, kRemote.data(), sizeof remoteAddr.addr);
        ether = testsupport::UdpParams("127.0.0.1", udp.Port());
        port = testsupport::SerialParams(serial.PortName());
        // A peer that never answers: its socket takes datagrams and reads none.
        silentFd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::bind(silentFd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        socklen_t len = sizeof a;
        ::getsockname(silentFd, reinterpret_cast<sockaddr*>(&a), &len);
        silent = testsupport::UdpParams("127.0.0.1", ntohs(a.sin_port));
        image = RandomImage(1500, 7);
    }
    void TearDown() override {
        if (silentFd >= 0) ::close(silentFd);
        devcmd::ArmContinue();
    }

    // A command to the device the way `call` takes it; the result must be a
    // code, and a 0 must come with an answer that the device's count of
    // commands shows it was asked for.
    Op Command(const std::string& name, devcmd::sim::Device& reached, std::function<long()> call) {
        return {name,
                [this, &reached] {
                    body = {0x0a, 0x0b, 0x0c, 0x0d};
                    resp.assign(1500, 0xee);
                    req = testsupport::Request(0x1234, body, resp, 0, 300);
                    before = reached.ReceivedCount();
                },
                std::move(call),
                [this, &reached](long r, bool served) {
                    if (served) {
                        EXPECT_EQ(r, 0) << GetErr();
                    }
                    if (r == 0) {
                        EXPECT_GT(reached.ReceivedCount(), before) << "success without the device asked";
                        EXPECT_GT(req.respLen, 0);
                    } else {
                        EXPECT_TRUE(IsFailureCode(r)) << r;
                    }
                }};
    }

    // An upload of `image`; a 0 must leave the whole image on the device.
    Op Upload(const std::string& name, std::function<long()> call) {
        return {name,
                [this] {
                    work = image;
                    resp.assign(300, 0);
                    req = testsupport::Request(kUploadVcid, work, resp, 0, 300);
                },
                std::move(call),
                [this](long r, bool served) {
                    if (served) {
                        EXPECT_EQ(r, 0) << GetErr();
                    }
                    if (r == 0) {
                        EXPECT_TRUE(sink.Complete() && sink.Image() == image)
                            << "success, but the device holds another image";
                    } else {
                        EXPECT_TRUE(IsFailureCode(r)) << r;
                    }
                }};
    }

    devcmd::sim::UdpDevice udp;
    devcmd::sim::SerialDevice serial;
    devcmd::sim::Relay relay;
    devcmd::sim::Device remote;
    devcmd::sim::FirmwareSink sink{kUploadVcid};
    RemoteAddr remoteAddr{};
    EtherParam ether{}, silent{};
    SerialParam port{};
    int silentFd = -1;
    std::vector<uint8_t> body, resp, work, image;
    CmdReq req{};
    size_t before = 0;
    // What the primitives' runs work on.
    int sock = -1, peer = -1;
    void* handle = nullptr;
    uint8_t buf[3000] = {};
    int size = 0;
    uint32_t usize = 0;
};

// Closes what a primitive's run left open.
void CloseSock(int& s) {
    if (s >= 0) ETHER_CloseSock(s);
    s = -1;
}

TEST_F(Exhaustion, EveryCallEndsWithItsResultAndSucceedsOnlyWhenDelivered) {
    Swept().clear();
    std::vector<Op> ops = {
        Command("CmdEther", udp.device(), [this] { return CmdEther(&req, &ether); }),
        Command("CmdSerial", serial.device(), [this] { return CmdSerial(&req, &port); }),
        Command("RemoteEther", remote, [this] { return RemoteEther(&req, &ether, &remoteAddr); }),
        Command("RemoteSerial", remote, [this] { return RemoteSerial(&req, &port, &remoteAddr); }),
        Upload("FirmUp", [this] { return FirmUp(&req, &ether); }),
        Upload("RemoteFirmUp", [this] { return RemoteFirmUp(&req, &ether, &remoteAddr); }),
        Upload("FirmUpSerial", [this] { return FirmUpSerial(&req, &port); }),
        Upload("RemoteFirmUpSerial", [this] { return RemoteFirmUpSerial(&req, &port, &remoteAddr); }),
    };
    // A device that never answers: the call waits between its receive
    // passes, and ends with "No Response" or a memory failure.
    Op quiet = Command("CmdEther (silent device)", udp.device(), [this] { return CmdEther(&req, &silent); });
    quiet.check = [](long r, bool) { EXPECT_TRUE(IsFailureCode(r)) << r; };
    ops.push_back(quiet);
    SweepAll(ops);
    ops.clear();

    const auto none = [] {};
    const auto oneOrZero = [](long r, bool served) {
        if (served) {
            EXPECT_EQ(r, 1) << GetErr();
        }
        EXPECT_TRUE(r == 0 || r == 1) << r;
    };
    // A UDP socket of the library, bound and connected to the device.
    const auto udpSock = [this] {
        sock = ETHER_OpenSock(0);
        ETHER_InitDev("127.0.0.1", &ether.localPort, "127.0.0.1", &ether.remotePort, sock);
    };
    ops = {
        {"GetErr", none, [] { return GetErr() != nullptr ? 1L : 0L; }, oneOrZero},
        {"OperationCancel", none,
         [] {
             OperationCancel();
             return 1L;
         },
         [](long, bool) { devcmd::ArmContinue(); }},
        {"AccessIdSetup", none,
         [] {
             const uint32_t id = 0x11223344;
             return static_cast<long>(AccessIdSetup(&id) == id);
         },
         oneOrZero},
        {"FirmUpProgressSetup", none,
         [] {
             FirmUpProgressSetup(nullptr, nullptr);
             return 1L;
         },
         oneOrZero},
        {"ETHER_Init", none, [] { return static_cast<long>(ETHER_Init() == 0); }, oneOrZero},
        {"ETHER_Close", none, [] { return static_cast<long>(ETHER_Close()); }, oneOrZero},
        {"ETHER_OpenSock", none, [this] { return sock = ETHER_OpenSock(0); },
         [this](long r, bool served) {
             EXPECT_GE(r, served ? 0 : -1);
             CloseSock(sock);
         }},
        {"ETHER_OptNoDelay", [this] { sock = ETHER_OpenSock(1); },
         [this] { return static_cast<long>(ETHER_OptNoDelay(1, sock)); },
         [this, oneOrZero](long r, bool served) {
             oneOrZero(r, served);
             CloseSock(sock);
         }},
        {"ETHER_InitDev", [this] { sock = ETHER_OpenSock(0); },
         [this] {
             return static_cast<long>(
                 ETHER_InitDev("127.0.0.1", &ether.localPort, "127.0.0.1", &ether.remotePort, sock));
         },
         [this, oneOrZero](long r, bool served) {
             oneOrZero(r, served);
             CloseSock(sock);
         }},
        {"ETHER_Accept",
         [this] {
             // A listening socket of the library with one connection waiting.
             sock = ETHER_OpenSock(1);
             const uint16_t any = 0;
             ETHER_InitDev("127.0.0.1", &any, "", &any, sock);
             sockaddr_in a{};
             socklen_t len = sizeof a;
             ::getsockname(sock, reinterpret_cast<sockaddr*>(&a), &len);
             peer = ::socket(AF_INET, SOCK_STREAM, 0);
             ::connect(peer, reinterpret_cast<sockaddr*>(&a), sizeof a);
         },
         [this] { return static_cast<long>(ETHER_Accept(sock)); },
         [this](long r, bool served) {
             EXPECT_GE(r, served ? 0 : -1);
             int accepted = static_cast<int>(r);
             CloseSock(accepted);
             CloseSock(sock);
             ::close(peer);
         }},
        {"ETHER_CloseSock", [this] { sock = ETHER_OpenSock(0); },
         [this] { return static_cast<long>(ETHER_CloseSock(sock)); },
         [this, oneOrZero](long r, bool served) {
             oneOrZero(r, served);
             if (r != 1) CloseSock(sock);
             sock = -1;
         }},
        {"ETHER_TX", udpSock, [this] { return static_cast<long>(ETHER_TX(buf, 40, sock)); },
         [this, oneOrZero](long r, bool served) {
             oneOrZero(r, served);
             CloseSock(sock);
         }},
        {"ETHER_RX",
         [this, udpSock] {
             // Something waiting: the device's answer to a command frame.
             udpSock();
             uint8_t frame[devcmd::kFrameHeaderLen + 4] = {};
             int32_t len = 4;
             devcmd::MakeCmdFrame(frame, &len, 0x1234);
             ETHER_TX(frame, len, sock);
             pollfd p{sock, POLLIN, 0};
             ::poll(&p, 1, 1000);
             size = sizeof buf;
         },
         [this] { return static_cast<long>(ETHER_RX(buf, &size, sock)); },
         [this, oneOrZero](long r, bool served) {
             oneOrZero(r, served);
             CloseSock(sock);
         }},
        {"ChkEther", none, [this] { return static_cast<long>(ChkEther(buf)); },
         [](long r, bool) { EXPECT_TRUE(r >= 0 && r <= 16) << r; }},
        {"ChkSerial", none, [this] { return static_cast<long>(ChkSerial(buf)); },
         [](long r, bool) { EXPECT_TRUE(r >= 0 && r <= 255) << r; }},
        {"UART_Init", none, [this] { return (handle = UART_Init(port.port)) != nullptr ? 1L : 0L; },
         [this, oneOrZero](long r, bool served) {
             oneOrZero(r, served);
             if (handle != nullptr) UART_Close(handle);
             handle = nullptr;
         }},
        {"UART_Init (COM name, alias files read)", none,
         [this] { return (handle = UART_Init("COM200")) != nullptr ? 1L : 0L; },
         [this](long, bool) {
             if (handle != nullptr) UART_Close(handle);
             handle = nullptr;
         }},
        {"UART_InitDev", [this] { handle = UART_Init(port.port); },
         [this] { return static_cast<long>(UART_InitDev(115200, 8, "NO", "ONE", handle)); },
         [this, oneOrZero](long r, bool served) {
             oneOrZero(r, served);
             UART_Close(handle);
         }},
        {"UART_TX", [this] { handle = UART_Init(port.port); },
         [this] { return static_cast<long>(UART_TX(buf, 3, handle)); },
         [this, oneOrZero](long r, bool served) {
             oneOrZero(r, served);
             UART_Close(handle);
         }},
        {"UART_RX",
         [this] {
             handle = UART_Init(port.port);
             usize = sizeof buf;
         },
         [this] { return static_cast<long>(UART_RX(buf, &usize, 0x0d, 1, handle)); },
         [this](long r, bool) {
             EXPECT_TRUE(r == 0 || r == 1) << r;
             UART_Close(handle);
         }},
        {"UART_Close", [this] { handle = UART_Init(port.port); },
         [this] { return static_cast<long>(UART_Close(handle)); }, oneOrZero},
    };
    SweepAll(ops);

    // With the rig's part, every name the shared library exports is swept.
    const std::set<std::string> exported = ExportedNames();
    ASSERT_EQ(exported.size(), 32u);
    std::set<std::string> swept = Swept();
    swept.insert(std::begin(kRigSwept), std::end(kRigSwept));
    for (const std::string& name : exported) EXPECT_EQ(swept.count(name), 1u) << name << " was not swept";
}

// The parallel calls and the static ARP entries, in the many-device rig
// (root only): the sweep's new threads start in the rig's host namespace,
// which the test's thread has entered.
class RigExhaustion : public devcmd::rig::RigTest, protected testsupport::ParaTargets {
  protected:
    devcmd::rig::RigOptions Options() const override {
        devcmd::rig::RigOptions o;
        o.devices = 2;
        return o;
    }
    void SetUp() override {
        ASSERT_NE(hostile::Arm(), nullptr) << "the failing allocator is not preloaded";
        RigTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        param = testsupport::UdpParams(devcmd::rig::kSharedIp, rig.DevicePort());
        for (int i = 0; i < rig.Devices(); ++i)
            sinks.emplace_back(new devcmd::sim::FirmwareSink(kUploadVcid));
        for (int i = 0; i < rig.Devices(); ++i) sinks[static_cast<size_t>(i)]->Attach(rig.Device(i).device());
        image = RandomImage(1500, 9);
    }

    // A parallel request to `count` targets, the rig's devices in turn.
    void Prepare(int count, std::vector<uint8_t>& cmd) {
        std::vector<MacAddr> targets;
        for (int i = 0; i < count; ++i) targets.push_back(devcmd::rig::DeviceMac(i % rig.Devices()));
        Reset(targets, 1600, 0xee, 1472);
        req = ParaCmdReq{};
        req.vcid = kUploadVcid;
        req.cmd = cmd.data();
        req.cmdLen = static_cast<int32_t>(cmd.size());
        req.retry = 1;
        req.timeout = 300;
        SetLists(req);
        before.clear();
        for (int i = 0; i < rig.Devices(); ++i) before.push_back(rig.Device(i).device().ReceivedCount());
    }

    // A parallel command; with `delivered`, every target that reports 0 was
    // answered by its own device, so each device was asked at least as often
    // as it succeeded.
    Op ParaCommand(int count, bool delivered) {
        return {"ParaCmdEther (" + std::to_string(count) + " targets)",
                [this, count] {
                    body = {1, 2, 3, 4};
                    Prepare(count, body);
                    req.vcid = 0x1234;
                },
                [this] { return static_cast<long>(ParaCmdEther(&req, &param)); },
                [this, delivered](long r, bool served) {
                    if (served) {
                        EXPECT_EQ(r, 0) << GetErr();
                    }
                    EXPECT_TRUE(r == 0 || IsFailureCode(r)) << r;
                    if (!delivered) return;
                    std::vector<size_t> ok(static_cast<size_t>(rig.Devices()), 0);
                    for (size_t i = 0; i < results.size(); ++i) {
                        EXPECT_TRUE(results[i] == 0 || IsFailureCode(results[i])) << results[i];
                        if (results[i] == 0) ++ok[i % ok.size()];
                    }
                    if (r == 0) {
                        for (int32_t v : results) EXPECT_EQ(v, 0);
                    }
                    for (int d = 0; d < rig.Devices(); ++d)
                        EXPECT_GE(rig.Device(d).device().ReceivedCount() - before[static_cast<size_t>(d)],
                                  ok[static_cast<size_t>(d)])
                            << "device " << d << ": success reported for commands it never got";
                }};
    }

    std::vector<Op> ParallelOps(bool delivered) {
        return {
            ParaCommand(2, delivered),
            ParaCommand(70, delivered),
            {"ParaFirmUp",
             [this] {
                 work = image;
                 Prepare(2, work);
             },
             [this] { return static_cast<long>(ParaFirmUp(&req, &param)); },
             [this, delivered](long r, bool served) {
                 if (served) {
                     EXPECT_EQ(r, 0) << GetErr();
                 }
                 EXPECT_TRUE(r == 0 || IsFailureCode(r)) << r;
                 for (size_t i = 0; delivered && i < results.size(); ++i) {
                     if (results[i] != 0) continue;
                     EXPECT_TRUE(sinks[i]->Complete() && sinks[i]->Image() == image)
                         << "device " << i << ": success, but it holds another image";
                 }
             }},
        };
    }

    EtherParam param{};
    std::vector<std::unique_ptr<devcmd::sim::FirmwareSink>> sinks;
    std::vector<uint8_t> body, work, image;
    std::vector<size_t> before;
    ParaCmdReq req{};
};

TEST_F(RigExhaustion, StaticEntriesEndWithTheirResults) {
    Swept().clear();
    const MacAddr mac = devcmd::rig::DeviceMac(0);
    const auto oneOrZero = [](long r, bool served) {
        if (served) {
            EXPECT_EQ(r, 1) << GetErr();
        }
        EXPECT_TRUE(r == 0 || r == 1) << r;
    };
    SweepAll({
        {"SetARP", [] {}, [&mac] { return static_cast<long>(SetARP(devcmd::rig::kSharedIp, &mac)); },
         oneOrZero},
        {"ClrARP", [] {}, [] { return static_cast<long>(ClrARP(devcmd::rig::kSharedIp)); }, oneOrZero},
    });
}

// The parallel calls end with a code at every refusal, past the call's
// stack tables (32 targets) and the wait's stack group (64 sockets).
TEST_F(RigExhaustion, ParallelCallsEndWithACode) {
    Swept().clear();
    SweepAll(ParallelOps(false));
    EXPECT_EQ(Swept(), std::set<std::string>({"ParaCmdEther", "ParaFirmUp"}));
}

// A send whose steering failed for want of memory must not leave along the
// kernel's own resolution: another device would then answer for the target.
TEST_F(RigExhaustion, ParallelCallsSucceedOnlyWhenDelivered) {
    SweepAll(ParallelOps(true));
}

}  // namespace
