// The simulated serial device on its own: its framing helpers against the
// worked example, and its line behaviour seen through raw port writes and
// reads (no command exchange involved).
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "devcmd.h"
#include "sim/device.h"
#include "sim/serial_device.h"
#include "tests/support/emulation.h"
#include "tests/support/serial_fixture.h"

using devcmd::sim::Action;
using devcmd::sim::BuildFrame;
using devcmd::sim::DecodeSerialPacket;
using devcmd::sim::EncodeSerialPacket;
using serialtest::Hex;
using serialtest::SerialFixture;

namespace {

const std::vector<uint8_t> kBody = {0x01, 0x02, 0x03, 0x04};

// The worked example's frame with Access ID 0, as bytes written out by hand.
const std::vector<uint8_t> kFrame = {0x00, 0x00, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xab, 0x03, 0x00,
                                     0x14, 0x00, 0x01, 0xf0, 0x00, 0x00, 0x0c, 0x00, 0x00, 0x00, 0x00, 0x00,
                                     0x00, 0x00, 0x34, 0x12, 0x00, 0x00, 0x01, 0x02, 0x03, 0x04};

// Reads what the device sent back, waiting up to timeoutMs for a terminator.
std::vector<uint8_t> ReadAnswer(void* h, int timeoutMs) {
    std::vector<uint8_t> got;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < until) {
        uint8_t buf[4096];
        uint32_t size = sizeof buf;
        const int r = UART_RX(buf, &size, 0xa2, 1, h);
        if (size > 0 && (r == 1 || devcmd::ErrCode == 90024)) got.insert(got.end(), buf, buf + size);
        if (r == 1) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return got;
}

}  // namespace

TEST(SimFraming, WorkedExample) {
    EXPECT_EQ(BuildFrame(0x1234, 0, kBody), kFrame);
    // Checksum with Access ID 0: 3b and e4.
    std::vector<uint8_t> want(kFrame.begin() + 2, kFrame.end());
    want.insert(want.end(), {0x3b, 0xe4, 0xa2});
    EXPECT_EQ(Hex(EncodeSerialPacket(kFrame)), Hex(want));
    want.pop_back();
    EXPECT_EQ(DecodeSerialPacket(want), kFrame);
}

TEST(SimFraming, EscapesAndChecksumFaults) {
    const std::vector<uint8_t> frame =
        BuildFrame(0xa2a3, 0xa2a3a2a3, std::vector<uint8_t>{0xa2, 0xa3, 0xa2, 0xa3});
    std::vector<uint8_t> line = EncodeSerialPacket(frame);
    ASSERT_EQ(line.back(), 0xa2);
    line.pop_back();
    for (uint8_t b : line) EXPECT_NE(b, 0xa2);
    EXPECT_EQ(DecodeSerialPacket(line), frame);

    std::vector<uint8_t> flipped = EncodeSerialPacket(frame, false, true);
    EXPECT_EQ(DecodeSerialPacket(flipped), std::nullopt);
    EXPECT_EQ(DecodeSerialPacket(std::vector<uint8_t>{0xaa, 0xab}), std::nullopt);
}

TEST_F(SerialFixture, SimAnswersRecordsAndIgnoresBadPackets) {
    void* h = UART_Init(port.c_str());
    ASSERT_NE(h, nullptr) << GetErr();
    ASSERT_EQ(UART_InitDev(115200, 8, "NO", "ONE", h), 1);

    // A packet with a wrong checksum gets no answer.
    std::vector<uint8_t> bad = EncodeSerialPacket(kFrame, true, true);
    ASSERT_EQ(UART_TX(bad.data(), static_cast<int32_t>(bad.size()), h), 1);
    ASSERT_TRUE(dev.WaitPackets(1, 2000));
    EXPECT_EQ(dev.BadChecksumCount(), 1u);
    EXPECT_EQ(dev.device().ReceivedCount(), 0u);

    // A sound one, in two writes, gets the default answer.
    const std::vector<uint8_t> good = EncodeSerialPacket(kFrame);
    ASSERT_EQ(UART_TX(good.data(), 10, h), 1);
    ASSERT_EQ(UART_TX(good.data() + 10, static_cast<int32_t>(good.size() - 10), h), 1);
    const std::vector<uint8_t> answer = ReadAnswer(h, 2000);
    std::vector<uint8_t> want = {0x00, 0x01, 0x02, 0x03, 0x04};
    EXPECT_EQ(Hex(answer), Hex(EncodeSerialPacket(BuildFrame(0x1234, 0, want))));
    ASSERT_EQ(dev.device().ReceivedCount(), 1u);
    EXPECT_EQ(dev.device().Received()[0].frame, kFrame);
    // The device stamps the answer's end once its last write has returned,
    // which can come just after the host has read the bytes.
    for (int i = 0; i < 200 && dev.LastAnswerEndNs() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_GT(dev.LastAnswerEndNs(), 0);

    // Scripted misbehaviour: silence, then an answer in pieces.
    Action silent;
    silent.kind = Action::Kind::kSilent;
    dev.device().Script(silent);
    Action split;
    split.pieces = 4;
    split.pieceGapMs = 10;
    dev.device().Script(split);
    ASSERT_EQ(UART_TX(good.data(), static_cast<int32_t>(good.size()), h), 1);
    EXPECT_TRUE(ReadAnswer(h, 150).empty());
    ASSERT_EQ(UART_TX(good.data(), static_cast<int32_t>(good.size()), h), 1);
    EXPECT_EQ(Hex(ReadAnswer(h, 2000)), Hex(EncodeSerialPacket(BuildFrame(0x1234, 0, want))));
    EXPECT_EQ(dev.device().ReceivedCount(), 3u);
    EXPECT_EQ(UART_Close(h), 1);
}

// Told to keep no records, the device answers exactly as before; only
// `note` sees the commands, and the line's and the commands' records stay
// empty (a bad packet is still counted).
TEST_F(SerialFixture, SimWithoutRecordsAnswersTheSameAndOnlyNotes) {
    std::atomic<int> noted{0};
    dev.KeepRecords(false);
    dev.device().KeepRecords(false, [&](const devcmd::sim::Command& c) {
        if (c.frame == kFrame) ++noted;
    });
    void* h = UART_Init(port.c_str());
    ASSERT_NE(h, nullptr) << GetErr();
    ASSERT_EQ(UART_InitDev(115200, 8, "NO", "ONE", h), 1);
    const std::vector<uint8_t> bad = EncodeSerialPacket(kFrame, true, true);
    ASSERT_EQ(UART_TX(bad.data(), static_cast<int32_t>(bad.size()), h), 1);
    const std::vector<uint8_t> good = EncodeSerialPacket(kFrame);
    const std::vector<uint8_t> want = {0x00, 0x01, 0x02, 0x03, 0x04};
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(UART_TX(good.data(), static_cast<int32_t>(good.size()), h), 1);
        EXPECT_EQ(Hex(ReadAnswer(h, 2000)), Hex(EncodeSerialPacket(BuildFrame(0x1234, 0, want))));
    }
    EXPECT_EQ(noted.load(), 2);
    EXPECT_EQ(dev.BadChecksumCount(), 1u);
    EXPECT_TRUE(dev.Packets().empty());
    EXPECT_TRUE(dev.LineBytes().empty());
    EXPECT_EQ(dev.device().ReceivedCount(), 0u);
    EXPECT_EQ(UART_Close(h), 1);
}

TEST(SimSerialDevice, StopsPromptlyDuringALongPause) {
    DEVCMD_SKIP_WITHOUT_TERMIOS2();
    devcmd::sim::SerialDevice dev;
    ASSERT_TRUE(dev.Start());
    EXPECT_FALSE(dev.Start()) << "already started";
    void* h = UART_Init(dev.PortName().c_str());
    ASSERT_NE(h, nullptr) << GetErr();
    Action slow;
    slow.delayMs = 60000;
    dev.device().Script(slow);
    const std::vector<uint8_t> good = EncodeSerialPacket(kFrame);
    ASSERT_EQ(UART_TX(good.data(), static_cast<int32_t>(good.size()), h), 1);
    ASSERT_TRUE(dev.device().WaitReceived(1, 2000));
    const auto t0 = std::chrono::steady_clock::now();
    dev.Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
    EXPECT_EQ(UART_Close(h), 1);
}

// The line as a Unix socket (what a virtual machine's serial port connects
// to): the peer gets answers; a new peer takes the line over, the old one
// seeing it closed; after a hang-up the next peer is served afresh.
TEST(SimSerialDevice, ServesALineOnAUnixSocket) {
    char dir[] = "/tmp/devcmd-simsock-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/line.sock";
    devcmd::sim::SerialDevice dev;
    ASSERT_TRUE(dev.StartSocket(path));
    EXPECT_FALSE(dev.StartSocket(path)) << "already started";
    EXPECT_EQ(dev.SocketPath(), path);
    EXPECT_EQ(dev.PortName(), "");
    const auto connectLine = [&] {
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
        EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
        timeval tv{2, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        return fd;
    };
    // One command over the line: true when the device's answer (status 0
    // and the body echoed) came back.
    size_t sent = 0;
    const auto exchange = [&](int fd) {
        const std::vector<uint8_t> packet = EncodeSerialPacket(kFrame);
        if (write(fd, packet.data(), packet.size()) != static_cast<ssize_t>(packet.size())) return false;
        ++sent;
        std::vector<uint8_t> got;
        uint8_t b = 0;
        while (read(fd, &b, 1) == 1 && b != 0xa2) got.push_back(b);
        const auto frame = DecodeSerialPacket(got);
        return frame.has_value() && frame->size() >= 5 &&
               std::vector<uint8_t>(frame->end() - 5, frame->end()) ==
                   std::vector<uint8_t>{0x00, 0x01, 0x02, 0x03, 0x04};
    };
    const int first = connectLine();
    EXPECT_TRUE(exchange(first)) << "first peer";
    const int second = connectLine();
    EXPECT_TRUE(exchange(second)) << "a new peer takes the line over";
    uint8_t b = 0;
    EXPECT_EQ(read(first, &b, 1), 0) << "the old peer's line is closed";
    close(first);
    close(second);
    const int third = connectLine();
    EXPECT_TRUE(exchange(third)) << "a peer after a hang-up";
    close(third);
    EXPECT_TRUE(dev.device().WaitReceived(sent, 2000));
    dev.Stop();
    struct stat st {};
    EXPECT_NE(lstat(path.c_str(), &st), 0) << "Stop removes the socket";
    rmdir(dir);
}
