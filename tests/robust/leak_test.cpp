// No descriptor is left behind: the number of open descriptors is the same
// before and after every operation, on success and on each failure path.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/state.h"
#include "devcmd.h"
#include "tests/robust/ops.h"
#include "tests/robust/robust.h"

using devcmd::sim::Action;
using robust::Way;

namespace {

// Runs commands over UDP and serial, directly and through a relay, against the simulated devices
// held by the fixture, and compares the process's open descriptor count around them. One test
// walks a table: each row spoils a device script, an address or a port record on the fixture, then
// issues one command and checks its result along with the count. The other calls the port and
// socket primitives by hand, closing what they hand out before it counts again.
class Descriptors : public robust::Devices {};

// Leaves every other field at its default, so the scripted answer is wrong in this one way.
Action Kind(Action::Kind k) {
    Action a;
    a.kind = k;
    return a;
}

// `arrange` gets the fixture itself and runs after it has been put back to a working state. A
// `want` of 0 or more is the exact return code; a negative one accepts any nonzero result.
struct Case {
    const char* name;
    Way way;
    std::function<void(Descriptors&)> arrange;
    int want;
};

TEST_F(Descriptors, SameCountAfterEveryOperationAndOutcome) {
    Action badSum;
    badSum.badChecksum = true;
    Action cut;
    cut.cutBeforeTerminator = true;
    // A script of 3 covers the first attempt and both retries of the run below, so no attempt
    // meets a sound answer. The same fault can end differently per carrier: a bad marker gives
    // 90012 on the serial line but 90017, the code for no answer, over UDP.
    const std::vector<Case> cases = {
        {"success", Way::kUdp, [](Descriptors&) {}, 0},
        {"success", Way::kSerial, [](Descriptors&) {}, 0},
        {"success", Way::kUdpRelay, [](Descriptors&) {}, 0},
        {"success", Way::kSerialRelay, [](Descriptors&) {}, 0},
        {"no answer", Way::kUdp, [](Descriptors& t) { t.udp.device().Script(robust::Silent(), 3); }, 90017},
        {"no answer", Way::kSerial, [](Descriptors& t) { t.serial.device().Script(robust::Silent(), 3); },
         90017},
        {"bad frame marker", Way::kUdp,
         [](Descriptors& t) { t.udp.device().Script(Kind(Action::Kind::kBadMarker), 3); }, 90017},
        {"bad frame marker", Way::kSerial,
         [](Descriptors& t) { t.serial.device().Script(Kind(Action::Kind::kBadMarker), 3); }, 90012},
        // Longer than any frame but not than the buffer: refused and ignored.
        {"answer longer than any frame", Way::kUdp,
         [](Descriptors& t) { t.udp.device().Script(Kind(Action::Kind::kOversize), 3); }, 90017},
        {"answer too long", Way::kSerial,
         [](Descriptors& t) { t.serial.device().Script(Kind(Action::Kind::kOversize), 3); }, 90014},
        {"bad checksum", Way::kSerial, [badSum](Descriptors& t) { t.serial.device().Script(badSum, 3); },
         90015},
        {"cut before the terminator", Way::kSerial,
         [cut](Descriptors& t) { t.serial.device().Script(cut, 3); }, 90016},
        {"relay repeats five times", Way::kUdpRelay, [](Descriptors& t) { t.relay.ScriptAgain(5); }, 90072},
        {"relay repeats five times", Way::kSerialRelay, [](Descriptors& t) { t.relay.ScriptAgain(5); },
         90072},
        {"remote frame broken", Way::kUdpRelay,
         [](Descriptors& t) { t.remote.Script(Kind(Action::Kind::kBadMarker)); }, 90012},
        {"remote frame broken", Way::kSerialRelay,
         [](Descriptors& t) { t.remote.Script(Kind(Action::Kind::kBadDataBodyLength)); }, 90013},
        {"relay: no answer", Way::kUdpRelay,
         [](Descriptors& t) { t.udp.device().Script(robust::Silent(), 3); }, 90017},
        {"relay: no answer", Way::kSerialRelay,
         [](Descriptors& t) { t.serial.device().Script(robust::Silent(), 3); }, 90017},
        {"local address invalid", Way::kUdp,
         [](Descriptors& t) { std::strcpy(t.ether.localIp, "300.1.1.1"); }, -1},
        {"remote address invalid", Way::kUdpRelay,
         [](Descriptors& t) { std::strcpy(t.ether.remoteIp, "1.2.3"); }, -1},
        {"local address not on this host", Way::kUdp,
         [](Descriptors& t) { std::strcpy(t.ether.localIp, "192.0.2.77"); }, -1},
        {"no such port", Way::kSerial, [](Descriptors& t) { std::strcpy(t.port.port, "pts/999"); }, 90021},
        {"no such port", Way::kSerialRelay, [](Descriptors& t) { std::strcpy(t.port.port, "COM200"); },
         90021},
        {"line settings refused", Way::kSerial, [](Descriptors& t) { t.port.byteSize = 6; }, 90032},
        {"line settings refused", Way::kSerialRelay, [](Descriptors& t) { t.port.baudRate = 5000000; },
         90031},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(robust::CommandName(c.way)) + ": " + c.name);
        // Rows share one fixture. The two records are rebuilt as well, because earlier rows
        // overwrite addresses, the port name or line settings in them.
        Reset();
        ether = testsupport::UdpParams("127.0.0.1", udp.Port(), "127.0.0.1");
        port = testsupport::SerialParams(serial.PortName());
        c.arrange(*this);
        // Taken after the row is arranged, so the descriptors of the simulated devices are in both
        // counts and cancel out.
        const int fds = robust::OpenDescriptorCount();
        const int rc = Run(c.way, 2, 40);
        EXPECT_EQ(robust::OpenDescriptorCount(), fds) << robust::OpenDescriptorList();
        if (c.want >= 0) {
            EXPECT_EQ(rc, c.want) << GetErr();
        } else {
            EXPECT_NE(rc, 0) << "a bad address must fail";
        }
        // Checked apart from the descriptors, so a path that closes its socket but leaves this
        // state set still fails.
        EXPECT_EQ(devcmd::SockStarted, 0);
    }
}

// The primitives that open and close descriptors inside one call, on their
// success and failure paths. (ETHER_OpenSock and UART_Init hand their
// descriptor to the host, who closes it: counted after the close.)
TEST_F(Descriptors, PrimitivesGiveBackWhatTheyOpen) {
    // One baseline serves both halves: the serial part must be back at it before the socket part
    // starts.
    const int fds = robust::OpenDescriptorCount();
    char ips[16 * 64] = {};
    EXPECT_GE(ChkEther(ips), 0);
    char ports[7 * 256] = {};
    EXPECT_GE(ChkSerial(ports), 0);
    EXPECT_EQ(UART_Init("pts/999"), nullptr);
    EXPECT_EQ(UART_Init("COM255"), nullptr);
    void* h = UART_Init(serial.PortName().c_str());
    ASSERT_NE(h, nullptr) << GetErr();
    // A refused setting must leave the port open: the same handle then takes 8 data bits and is
    // closed just once.
    EXPECT_EQ(UART_InitDev(9600, 9, "NO", "ONE", h), 0);
    EXPECT_EQ(UART_InitDev(9600, 8, "NO", "ONE", h), 1);
    uint8_t buf[64];
    uint32_t size = sizeof buf;
    // No command was sent, so no answer comes and the read fails; the port still has to close
    // normally afterwards.
    EXPECT_EQ(UART_RX(buf, &size, 0xa2, 1, h), 0);
    EXPECT_EQ(UART_Close(h), 1);
    EXPECT_EQ(robust::OpenDescriptorCount(), fds) << robust::OpenDescriptorList();

    // Success is 0 here, while ETHER_InitDev and ETHER_CloseSock report it as 1.
    ASSERT_EQ(ETHER_Init(), 0);
    const int s = ETHER_OpenSock(2);
    ASSERT_GE(s, 0) << GetErr();
    const uint16_t zero = 0;
    const uint16_t devPort = udp.Port();
    // The refused address must not cost the socket, which is set up again with a sound one on the
    // next line.
    EXPECT_EQ(ETHER_InitDev("300.0.0.1", &zero, "127.0.0.1", &devPort, s), 0);
    EXPECT_EQ(ETHER_InitDev("127.0.0.1", &zero, "127.0.0.1", &devPort, s), 1);
    int rxSize = sizeof buf;
    EXPECT_EQ(ETHER_RX(buf, &rxSize, s), 0);
    EXPECT_EQ(ETHER_CloseSock(s), 1);
    EXPECT_EQ(ETHER_CloseSock(-1), 0);
    ETHER_Close();
    // Refused before anything is opened: the root namespace's table is
    // never touched.
    MacAddr mac{};
    EXPECT_EQ(SetARP("1234567890123456", &mac), 0);
    EXPECT_EQ(ClrARP("1234567890123456"), 0);
    EXPECT_EQ(robust::OpenDescriptorCount(), fds) << robust::OpenDescriptorList();
}

}  // namespace
