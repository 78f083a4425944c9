// The serial port primitives, the command frame checks and the serial
// command exchange, called through the exported functions, with the
// simulated serial device (or a bare pseudo-terminal) at the far end.
#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/state.h"
#include "devcmd.h"
#include "sim/device.h"
#include "sim/serial_device.h"
#include "tests/support/emulation.h"
#include "tests/support/hex.h"
#include "tests/support/params.h"

namespace {

using testsupport::SerialParams;

using devcmd::sim::Action;

constexpr uint32_t kId = 0x11223344;
const std::vector<uint8_t> kBody = {0x01, 0x02, 0x03, 0x04};

// The clock of sim::SerialDevice::LastAnswerEndNs().
int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

using testsupport::Hex;

class SerialConformance : public testing::Test {
  protected:
    void SetUp() override {
        DEVCMD_SKIP_WITHOUT_TERMIOS2();
        ASSERT_TRUE(dev.Start());
        param = SerialParams(dev.PortName());
        const uint32_t id = kId;
        AccessIdSetup(&id);
    }
    void TearDown() override {
        if (answerer.joinable()) answerer.join();
        dev.Stop();
    }

    int Run(std::vector<uint8_t> body, int32_t retry, int32_t timeout, int32_t respLen = 2945,
            uint32_t vcid = 0x1234, uint32_t reserved = 0) {
        cmd = std::move(body);
        resp.assign(static_cast<size_t>(respLen > 0 ? respLen : 0) + 16, 0xee);
        req = CmdReq{};
        req.vcid = vcid;
        req.cmd = cmd.data();
        req.cmdLen = static_cast<int32_t>(cmd.size());
        req.resp = resp.data();
        req.respLen = respLen;
        req.retry = retry;
        req.timeout = timeout;
        req.reserved = reserved;
        startNs = NowNs();
        const int r = CmdSerial(&req, &param);
        if (answerer.joinable()) answerer.join();
        return r;
    }

    // The device answers the next command with exactly these line bytes.
    void AnswerWith(std::vector<uint8_t> line) {
        if (answerer.joinable()) answerer.join();
        Action silent;
        silent.kind = Action::Kind::kSilent;
        dev.device().Script(silent);
        const size_t seen = dev.device().ReceivedCount();
        answerer = std::thread([this, seen, line] {
            if (dev.device().WaitReceived(seen + 1, 2000)) dev.Send(line);
        });
    }

    std::vector<uint8_t> Body() const { return {resp.begin(), resp.begin() + req.respLen}; }

    devcmd::sim::SerialDevice dev;
    SerialParam param{};
    CmdReq req{};
    std::vector<uint8_t> cmd, resp;
    int64_t startNs = 0;
    std::thread answerer;
};

// A response frame as a device builds it, with `body` after the header.
std::vector<uint8_t> Frame(std::vector<uint8_t> body, uint16_t vcid = 0x1234, uint32_t id = kId) {
    return devcmd::sim::BuildFrame(vcid, id, body);
}

void SetDataBodyLength(std::vector<uint8_t>& f, int n) {
    f[12] = static_cast<uint8_t>(n);
    f[13] = static_cast<uint8_t>(n >> 8);
}

}  // namespace

// The checks of a response frame, as the serial exchange applies them to
// what it unwrapped: the received length, the frame marker, the Data Body
// Length; nothing else of the header.
TEST_F(SerialConformance, ResponseFrameChecks) {
    struct Case {
        const char* name;
        std::function<std::vector<uint8_t>()> frame;
        int result;
        const char* msg;  // nullptr: success
        std::vector<uint8_t> body;
    };
    const std::vector<Case> cases = {
        {"33-byte frame",
         [] {
             return Frame({0x00, 0x01, 0x02});
         },
         90011,
         "Invalid Recv Data Length (34~1472B), 33",
         {}},
        {"1473-byte frame",
         [] { return Frame(std::vector<uint8_t>(1443, 0x11)); },
         90011,
         "Invalid Recv Data Length (34~1472B), 1473",
         {}},
        {"1472 bytes received, 1470 of them counted by the Data Body Length",
         [] {
             std::vector<uint8_t> body(1442);
             for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<uint8_t>(i % 97);
             std::vector<uint8_t> f = Frame(body);
             SetDataBodyLength(f, 1456);
             return f;
         },
         // The serial packet's terminator delimits the frame, so a length
         // field that disagrees with it marks a corrupted packet.
         90013,
         "Data Body Length (20~1456B), 1456",
         {}},
        {"smallest frame",
         [] {
             return Frame({0x00, 0x41, 0x42, 0x43});
         },
         0,
         nullptr,
         {0x00, 0x41, 0x42, 0x43}},
        {"Access ID and VCID of the response are not compared",
         [] {
             return Frame({0x00, 0x07, 0x07, 0x07, 0x07}, 0x9999, ~kId);
         },
         0,
         nullptr,
         {0x00, 0x07, 0x07, 0x07, 0x07}},
        {"marker byte 9 aa",
         [] {
             std::vector<uint8_t> f = Frame(kBody);
             f[9] = 0xaa;
             return f;
         },
         90012,
         "Format Indication Code(aaaaaaaa_aaaaaaab), 1",
         {}},
        {"marker: the OR of the differing bits over all eight bytes",
         [] {
             std::vector<uint8_t> f = Frame(kBody);
             f[2] ^= 0x01;
             f[6] ^= 0x10;
             return f;
         },
         90012,
         "Format Indication Code(aaaaaaaa_aaaaaaab), 11",
         {}},
        {"Data Body Length 19",
         [] {
             std::vector<uint8_t> f = Frame(kBody);
             SetDataBodyLength(f, 19);
             return f;
         },
         90013,
         "Data Body Length (20~1456B), 19",
         {}},
        {"Data Body Length 1457",
         [] {
             std::vector<uint8_t> f = Frame(std::vector<uint8_t>(1442, 0x11));
             SetDataBodyLength(f, 1457);
             return f;
         },
         90013,
         "Data Body Length (20~1456B), 1457",
         {}},
        {"Data Body Length beyond the bytes received",
         [] {
             std::vector<uint8_t> f = Frame(kBody);
             SetDataBodyLength(f, 21);
             return f;
         },
         90013,
         "Data Body Length (20~1456B), 21",
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AnswerWith(devcmd::sim::EncodeSerialPacket(c.frame()));
        EXPECT_EQ(Run(kBody, 0, 500), c.result) << GetErr();
        if (c.msg != nullptr) {
            EXPECT_STREQ(GetErr(), c.msg);
            EXPECT_EQ(req.respLen, 2945) << "a failed exchange leaves respLen alone";
        } else {
            EXPECT_EQ(Body(), c.body);
            EXPECT_EQ(resp[c.body.size()], 0) << "a zero follows the body";
        }
    }
}

// The frame that goes out: VCID and body bounds, and which check comes first.
TEST_F(SerialConformance, CommandFrameBounds) {
    struct Case {
        const char* name;
        uint32_t vcid;
        size_t bodyLen;
        int result;
        const char* msg;
    } cases[] = {
        {"VCID 65535", 65535, 4, 0, nullptr},
        {"VCID 0", 0, 4, 0, nullptr},
        {"largest body", 7, 1440, 0, nullptr},
        {"VCID printed as a signed number", 0x80000000u, 4, 90001, "Send VCID (0~65535), -2147483648"},
        {"VCID -2", 0xFFFFFFFEu, 4, 90001, "Send VCID (0~65535), -2"},
        {"the body length is checked before the VCID", 65536, 3, 90002, "Send Cmd Length (4~1440 byte), 3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        dev.device().ClearReceived();
        dev.ClearLine();
        std::vector<uint8_t> body(c.bodyLen);
        for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<uint8_t>(i * 13 + 1);
        EXPECT_EQ(Run(body, 0, 1000, 2945, c.vcid), c.result) << GetErr();
        if (c.msg != nullptr) {
            EXPECT_STREQ(GetErr(), c.msg);
            usleep(30 * 1000);
            EXPECT_TRUE(dev.LineBytes().empty()) << "nothing is sent";
            continue;
        }
        ASSERT_EQ(dev.device().ReceivedCount(), 1u);
        const devcmd::sim::Command got = dev.device().Received()[0];
        EXPECT_EQ(got.vcid, c.vcid);
        EXPECT_EQ(got.accessId, kId);
        EXPECT_EQ(got.body, body);
        const size_t n = c.bodyLen;
        ASSERT_EQ(got.frame.size(), n + 30);
        const std::vector<uint8_t> lengths(got.frame.begin() + 12, got.frame.begin() + 22);
        EXPECT_EQ(Hex(lengths),
                  Hex({static_cast<uint8_t>(n + 16), static_cast<uint8_t>((n + 16) >> 8), 0x01, 0xf0, 0x00,
                       0x00, static_cast<uint8_t>(n + 8), static_cast<uint8_t>((n + 8) >> 8), 0x00, 0x00}));
    }
}

// A device that answers at once: the whole answer is in the input queue
// before the first poll, 10 ms after the write, so no poll finds a part of
// it, and the successful call leaves the error state as it was, even when
// the answer came in several writes.
TEST_F(SerialConformance, AnAnswerCompleteBeforeTheFirstPollRecordsNothing) {
    for (int pieces : {1, 3}) {
        SCOPED_TRACE(pieces);
        bool checked = false;
        for (int trial = 0; trial < 10 && !checked; ++trial) {
            Action quick;
            quick.pieces = pieces;
            quick.pieceGapMs = 1;
            dev.device().Script(quick);
            EXPECT_EQ(UART_Init("nosuchport"), nullptr);
            ASSERT_EQ(Run(kBody, 0, 500), 0) << GetErr();
            // Only a trial whose answer was on the line well before the first
            // poll (which comes no earlier than 10 ms after the call began)
            // shows the rule.
            if (dev.LastAnswerEndNs() - startNs > 8 * 1000000LL) continue;
            checked = true;
            EXPECT_STREQ(GetErr(), "nosuchport is not Available\n");
            EXPECT_EQ(devcmd::ErrCode, 90021);
            EXPECT_EQ(Body(), (std::vector<uint8_t>{0x00, 0x01, 0x02, 0x03, 0x04}));
        }
        if (!checked) GTEST_SKIP() << "SKIPPED: the device never answered within 8 ms";
    }
}

// The capacity that 90028 reports is what the poll had: the whole buffer,
// when the oversized answer was there in full at the first poll.
TEST_F(SerialConformance, AnOversizedAnswerBeforeTheFirstPollReportsTheWholeCapacity) {
    bool checked = false;
    for (int trial = 0; trial < 10 && !checked; ++trial) {
        Action twoPieces;
        twoPieces.pieces = 2;  // 36 line bytes each: the first fits in 60, both do not
        twoPieces.pieceGapMs = 1;
        dev.device().Script(twoPieces);
        const int r = Run(std::vector<uint8_t>(40, 0x5a), 0, 500, 60);
        if (dev.LastAnswerEndNs() - startNs > 8 * 1000000LL) continue;
        checked = true;
        EXPECT_EQ(r, 90028);
        EXPECT_STREQ(GetErr(), "COM Read Buffer is too short, 60");
        EXPECT_EQ(req.respLen, 60);
    }
    if (!checked) GTEST_SKIP() << "SKIPPED: the device never answered within 8 ms";
}

TEST_F(SerialConformance, NoRoomForAnyResponseEndsTheCallAtTheFirstPoll) {
    EXPECT_EQ(Run(kBody, 3, 100, 0), 90028);
    EXPECT_STREQ(GetErr(), "COM Read Buffer is too short, 0");
    EXPECT_EQ(req.respLen, 0);
    usleep(100 * 1000);
    EXPECT_EQ(dev.device().ReceivedCount(), 1u) << "no further attempt";
}

TEST_F(SerialConformance, ReservedChangesNothing) {
    std::vector<std::vector<uint8_t>> lines;
    for (uint32_t reserved : {0u, 0xFFFFFFFFu, 0x5a5a5a5au}) {
        SCOPED_TRACE(reserved);
        dev.ClearLine();
        ASSERT_EQ(Run(kBody, 0, 500, 2945, 0x1234, reserved), 0) << GetErr();
        EXPECT_EQ(Body(), (std::vector<uint8_t>{0x00, 0x01, 0x02, 0x03, 0x04}));
        lines.push_back(dev.LineBytes());
    }
    EXPECT_EQ(lines[1], lines[0]);
    EXPECT_EQ(lines[2], lines[0]);
}

// Handles that name no open port are refused as no port at all (closing one
// fails as a close), and the null handle is checked before anything else.
TEST(UartHandles, RefusalsOfHandlesThatAreNoPort) {
    // A pointer-sized value that no open port has.
    void* const bogus = reinterpret_cast<void*>(static_cast<uintptr_t>(0x7fff0));
    struct Case {
        const char* name;
        std::function<int()> call;
        int result;
        int32_t code;
        const char* msg;
    };
    const std::vector<Case> cases = {
        {"UART_RX without a port, capacity 0",
         [] {
             uint8_t buf[4];
             uint32_t size = 0;
             const int r = UART_RX(buf, &size, 0xa2, 1, nullptr);
             EXPECT_EQ(size, 0u);
             return r;
         },
         0, 90023, "COM Port is not selected"},
        {"UART_InitDev without a port, every argument bad too",
         [] { return UART_InitDev(-1, 0, "", "", nullptr); }, 0, 90023, "COM Port is not selected"},
        {"UART_TX without a port, length bad too", [] { return UART_TX("x", 0, nullptr); }, 0, 90023,
         "COM Port is not selected"},
        {"UART_Close of no open port", [&] { return UART_Close(bogus); }, 0, 90022,
         "COM port can not be closed"},
        {"UART_InitDev on no open port", [&] { return UART_InitDev(9600, 8, "NO", "ONE", bogus); }, 0, 90023,
         "COM Port is not selected"},
        {"UART_RX on no open port",
         [&] {
             uint8_t buf[8];
             uint32_t size = sizeof buf;
             const int r = UART_RX(buf, &size, 0xa2, 1, bogus);
             EXPECT_EQ(size, 0u);
             return r;
         },
         0, 90023, "COM Port is not selected"},
        {"UART_TX on no open port", [&] { return UART_TX("x", 1, bogus); }, 0, 90023,
         "COM Port is not selected"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        devcmd::SetErr(4242, "before");
        EXPECT_EQ(c.call(), c.result);
        EXPECT_EQ(devcmd::ErrCode, c.code);
        EXPECT_STREQ(GetErr(), c.msg);
    }
}

// A write that fails once part of the block has gone out is a failed write:
// the platform's number, not a short write.
TEST(UartTx, AWriteThatFailsPartWayReportsThePlatformError) {
    DEVCMD_SKIP_WITHOUT_TERMIOS2();
    int master = -1;
    int slave = -1;
    char name[64] = {};
    ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
    ASSERT_EQ(std::strncmp(name, "/dev/", 5), 0);
    void* h = UART_Init(name + 5);
    ASSERT_NE(h, nullptr) << GetErr();
    ASSERT_EQ(UART_InitDev(115200, 8, "NO", "ONE", h), 1) << GetErr();
    close(slave);

    // Nobody reads the other side: blocks go out until the line is full and
    // a write waits for room.
    std::atomic<int> writes{0};
    std::atomic<bool> done{false};
    int result = -1;
    int32_t code = 0;
    std::string msg;
    std::thread writer([&] {
        const std::vector<uint8_t> block(3000, 0x55);
        for (int i = 0; i < 10000; ++i) {
            if (UART_TX(block.data(), 3000, h) == 0) {
                result = 0;
                code = devcmd::ErrCode;
                msg = GetErr();
                break;
            }
            ++writes;
        }
        done = true;
    });
    // Wait (bounded) until the writer has been stuck for 300 ms.
    int last = -1;
    auto since = std::chrono::steady_clock::now();
    const auto until = since + std::chrono::seconds(10);
    while (!done && std::chrono::steady_clock::now() < until) {
        const int now = writes.load();
        if (now != last) {
            last = now;
            since = std::chrono::steady_clock::now();
        } else if (std::chrono::steady_clock::now() - since > std::chrono::milliseconds(300)) {
            break;
        }
        usleep(10 * 1000);
    }
    EXPECT_GT(writes.load(), 0) << "some blocks went out before the line was full";
    close(master);  // the hang-up ends the waiting write
    writer.join();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(code, EIO);
    EXPECT_EQ(msg, "UART TX WriteFile Error, " + std::to_string(EIO));
    UART_Close(h);
}
