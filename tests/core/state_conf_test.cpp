// The library-wide error state and the request records, seen through the
// exported functions: the state a process starts with, successes that leave
// it alone, messages bounded by the 128-byte buffer, a cancel before an
// operation, and fields that the library only carries along.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/state.h"
#include "devcmd.h"
#include "sim/serial_device.h"
#include "sim/udp_device.h"
#include "tests/support/emulation.h"
#include "tests/support/params.h"
#include "tests/support/rig.h"

// First test of this executable: CTest runs every test in a process of its
// own, so the state here is the one the library starts with. Successful
// calls of the primitives record nothing.
TEST(StateConformance, SuccessfulPrimitivesLeaveTheStartingState) {
    EXPECT_STREQ(GetErr(), "No Error");
    EXPECT_EQ(devcmd::ErrCode, 0);

    const uint32_t id = 0x01020304;
    EXPECT_EQ(AccessIdSetup(&id), id);
    EXPECT_EQ(ETHER_Init(), 0);
    const int s = ETHER_OpenSock(0);
    ASSERT_GE(s, 0);
    const uint16_t zero = 0;
    const uint16_t port9 = 9;
    EXPECT_EQ(ETHER_InitDev("127.0.0.1", &zero, "127.0.0.1", &port9, s), 1);
    EXPECT_EQ(ETHER_TX("ping", 4, s), 1);
    EXPECT_EQ(ETHER_CloseSock(s), 1);
    EXPECT_EQ(ETHER_Close(), 1);
    std::vector<char> coms(255 * 7);
    EXPECT_GE(ChkSerial(coms.data()), 0);

    // The rest needs a serial port opened through the library.
    DEVCMD_SKIP_WITHOUT_TERMIOS2();
    devcmd::sim::SerialDevice serial;
    ASSERT_TRUE(serial.Start());
    void* h = UART_Init(serial.PortName().c_str());
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(UART_InitDev(9600, 7, "EVEN", "TWO", h), 1);
    EXPECT_EQ(UART_TX("abc", 3, h), 1);
    EXPECT_EQ(UART_Close(h), 1);

    EXPECT_STREQ(GetErr(), "No Error");
    EXPECT_EQ(devcmd::ErrCode, 0);
}

// Host-supplied texts can make a message longer than 127 characters: it is
// cut there, and nothing is read past the text or written past the buffer.
// A message of exactly 127 characters is kept whole. Port names are read no
// further than one character past the longest name (27), address texts no
// further than the 16 characters of their record field; the message shows
// the text as far as it was read.
TEST(StateConformance, MessagesWithHostTextsAreBoundedTo127Characters) {
    constexpr size_t kAll = std::string::npos;
    struct Case {
        const char* name;
        size_t textLen;
        std::string prefix;
        std::string suffix;
        size_t shown;
    } cases[] = {
        {"very long port name", 400, "", " is not Available\n", 28},
        // "Invalid Parity  " and " \n" are 18 characters: 109 of the word fill 127.
        {"parity word filling the message exactly", 109, "Invalid Parity  ", " \n", kAll},
        {"parity word", 300, "Invalid Parity  ", " \n", kAll},
        {"stop-bit word", 300, "Invalid StopBits  ", " \n", kAll},
        {"local address text", 300, "Irregal Local IP ", "", 16},
        {"remote address text", 300, "Irregal Remote IP ", "", 16},
    };
    // The rest needs a serial port opened through the library.
    DEVCMD_SKIP_WITHOUT_TERMIOS2();
    devcmd::sim::SerialDevice serial;
    ASSERT_TRUE(serial.Start());
    void* port = UART_Init(serial.PortName().c_str());
    ASSERT_NE(port, nullptr);
    const int sock = ETHER_OpenSock(0);
    ASSERT_GE(sock, 0);
    const uint16_t zero = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A heap block of exactly the text and its zero, so that a read past
        // it shows under the address sanitizer.
        std::unique_ptr<char[]> text(new char[c.textLen + 1]);
        for (size_t i = 0; i < c.textLen; ++i) text[i] = static_cast<char>('a' + i % 26);
        text[c.textLen] = '\0';
        const std::string s(text.get());
        int r = -1;
        int32_t code = 0;
        if (c.prefix.empty()) {
            EXPECT_EQ(UART_Init(text.get()), nullptr);
            code = 90021;
        } else if (c.prefix == "Invalid Parity  ") {
            r = UART_InitDev(9600, 8, text.get(), "ONE", port);
            code = 90033;
        } else if (c.prefix == "Invalid StopBits  ") {
            r = UART_InitDev(9600, 8, "NO", text.get(), port);
            code = 90034;
        } else if (c.prefix == "Irregal Local IP ") {
            r = ETHER_InitDev(text.get(), &zero, "", &zero, sock);
            code = 90051;
        } else {
            r = ETHER_InitDev("", &zero, text.get(), &zero, sock);
            code = 90054;
        }
        if (r != -1) {
            EXPECT_EQ(r, 0);
        }
        EXPECT_EQ(devcmd::ErrCode, code);
        const std::string full = c.prefix + s.substr(0, c.shown) + c.suffix;
        const std::string got = GetErr();
        EXPECT_EQ(got, full.substr(0, 127));
        if (full.size() == 127) {
            EXPECT_EQ(got, full) << "stored whole";
        }
    }
    EXPECT_EQ(UART_Close(port), 1);
    EXPECT_EQ(ETHER_CloseSock(sock), 1);
}

// The host's `reserved` field is carried along and never acted on, and a
// cancel made while nothing runs does not touch the next operation.
TEST(StateConformance, CmdEtherIgnoresReservedAndAnEarlierCancel) {
    devcmd::sim::UdpDevice dev;
    ASSERT_TRUE(dev.Start());
    const EtherParam param = testsupport::UdpParams(dev.Ip(), dev.Port());
    const std::vector<uint8_t> body = {0x10, 0x20, 0x30, 0x40};
    std::vector<std::vector<uint8_t>> frames;
    for (uint32_t reserved : {0u, 0xFFFFFFFFu, 0x80000001u}) {
        SCOPED_TRACE(reserved);
        OperationCancel();
        std::vector<uint8_t> cmd = body;
        std::vector<uint8_t> resp(64, 0xee);
        CmdReq req{};
        req.vcid = 0x0102;
        req.cmd = cmd.data();
        req.cmdLen = static_cast<int32_t>(cmd.size());
        req.resp = resp.data();
        req.respLen = static_cast<int32_t>(resp.size());
        req.retry = 1;
        req.timeout = 500;
        req.reserved = reserved;
        ASSERT_EQ(CmdEther(&req, &param), 0) << GetErr();
        EXPECT_EQ(req.respLen, 5);
        EXPECT_EQ(std::vector<uint8_t>(resp.begin(), resp.begin() + 6),
                  (std::vector<uint8_t>{0x00, 0x10, 0x20, 0x30, 0x40, 0x00}));
        EXPECT_EQ(req.reserved, reserved);
    }
    const std::vector<devcmd::sim::Command> got = dev.device().Received();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[1].frame, got[0].frame);
    EXPECT_EQ(got[2].frame, got[0].frame);
}

namespace {

class ArpConformance : public devcmd::rig::RigTest {
  protected:
    devcmd::rig::RigOptions Options() const override {
        devcmd::rig::RigOptions o;
        o.devices = 0;
        o.hostAdapters = 1;
        return o;
    }
};

}  // namespace

// A MacAddr is read as exactly its 6 bytes: one in a heap block of its own
// size shows any read past it under the address sanitizer.
TEST_F(ArpConformance, SetArpReadsExactlySixBytes) {
    std::unique_ptr<MacAddr> mac(new MacAddr{{0x02, 0xdc, 0x12, 0x34, 0x56, 0x78}});
    ASSERT_EQ(SetARP(devcmd::rig::kSharedIp, mac.get()), 1) << GetErr();
    const std::vector<std::string> lines = rig.HostNeighbours(devcmd::rig::kSharedIp);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("lladdr 02:dc:12:34:56:78 PERMANENT"), std::string::npos) << lines[0];
    ASSERT_EQ(ClrARP(devcmd::rig::kSharedIp), 1);
    EXPECT_TRUE(rig.HostNeighbours(devcmd::rig::kSharedIp).empty());
}
