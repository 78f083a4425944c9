// The serial command exchange (CmdSerial) against the simulated serial
// device on a real pseudo-terminal.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/state.h"
#include "devcmd.h"
#include "protocol/exchange.h"
#include "protocol/serial_packet.h"
#include "sim/device.h"
#include "sim/serial_device.h"
#include "tests/support/serial_fixture.h"

using devcmd::ErrCode;
using devcmd::sim::Action;
using serialtest::Hex;
using serialtest::SerialFixture;

namespace {

using Clock = std::chrono::steady_clock;

int64_t MsSince(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

Action Act(Action::Kind kind) {
    Action a;
    a.kind = kind;
    return a;
}

class Exchange : public SerialFixture {
  protected:
    void SetUp() override {
        SerialFixture::SetUp();
        const uint32_t id = 0x11223344;
        AccessIdSetup(&id);
        param = serialtest::SerialParams(port);
    }

    // One CmdSerial call; the response buffer is `resp`, respLen its capacity.
    int Run(std::vector<uint8_t> body, int32_t retry, int32_t timeout, int32_t respLen = 2945,
            uint32_t vcid = 0x1234) {
        cmd = std::move(body);
        resp.assign(static_cast<size_t>(std::max(respLen, 0)) + 16, 0xee);
        req = CmdReq{};
        req.vcid = vcid;
        req.cmd = cmd.data();
        req.cmdLen = static_cast<int32_t>(cmd.size());
        req.resp = resp.data();
        req.respLen = respLen;
        req.retry = retry;
        req.timeout = timeout;
        const auto t0 = Clock::now();
        const int r = CmdSerial(&req, &param);
        elapsedMs = MsSince(t0);
        return r;
    }

    std::vector<uint8_t> Body() const { return {resp.begin(), resp.begin() + req.respLen}; }

    SerialParam param{};
    CmdReq req{};
    std::vector<uint8_t> cmd, resp;
    int64_t elapsedMs = 0;
};

const std::vector<uint8_t> kBody = {0x01, 0x02, 0x03, 0x04};
// What the device answers by default: status 0, then the command body.
const std::vector<uint8_t> kEcho = {0x00, 0x01, 0x02, 0x03, 0x04};

}  // namespace

TEST(CalcCheckSum, WorkedExamples) {
    const uint8_t covered[] = {0x14, 0x00, 0x01, 0xf0, 0x0c};
    EXPECT_EQ(devcmd::CalcCheckSum(covered, 5), 0xf019);
    EXPECT_EQ(devcmd::CalcCheckSum(covered, 0), 0);
    EXPECT_EQ(devcmd::CalcCheckSum(covered, 1), 0x0014);
    const uint8_t words[] = {0x12, 0x34, 0x56, 0x78};
    EXPECT_EQ(devcmd::CalcCheckSum(words, 4), (0x12 ^ 0x56) | ((0x34 ^ 0x78) << 8));
}

TEST_F(Exchange, WorkedExampleByteExact) {
    // An Access ID with a2 and a3 in it, so the header needs escaping too.
    const uint32_t id = 0x11a2a333;
    AccessIdSetup(&id);
    ASSERT_EQ(Run(kBody, 0, 500), 0) << GetErr();
    // Checksum: 3b ^ 11 ^ a3 = 89, e4 ^ a2 ^ 33 = 75.
    const std::vector<uint8_t> want = {0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xab, 0x03, 0x00,
                                       0x14, 0x00, 0x01, 0xf0, 0x00, 0x00, 0x0c, 0x00, 0x00, 0x00,
                                       0x11, 0xa3, 0x22, 0xa3, 0x23, 0x33, 0x34, 0x12, 0x00, 0x00,
                                       0x01, 0x02, 0x03, 0x04, 0x89, 0x75, 0xa2};
    EXPECT_EQ(Hex(dev.LineBytes()), Hex(want));
    ASSERT_EQ(dev.device().ReceivedCount(), 1u);
    EXPECT_EQ(dev.device().Received()[0].accessId, id);
    EXPECT_EQ(req.respLen, 5);
    EXPECT_EQ(Body(), kEcho);
    EXPECT_EQ(resp[5], 0) << "a zero follows the body";
    ExpectPortFree();
}

TEST_F(Exchange, EscapesEveryA2AndA3) {
    ASSERT_EQ(Run({0x41, 0xa2, 0xa3, 0x42}, 0, 500), 0) << GetErr();
    const std::vector<uint8_t> line = dev.LineBytes();
    const std::vector<uint8_t> escaped = {0x41, 0xa3, 0x22, 0xa3, 0x23, 0x42};
    EXPECT_NE(std::search(line.begin(), line.end(), escaped.begin(), escaped.end()), line.end()) << Hex(line);
    EXPECT_EQ(std::count(line.begin(), line.end(), 0xa2), 1) << "only the terminator is a2";
    EXPECT_EQ(line.back(), 0xa2);
    EXPECT_EQ(Body(), (std::vector<uint8_t>{0x00, 0x41, 0xa2, 0xa3, 0x42}));
}

TEST_F(Exchange, LargestFramesOfEscapedBytesBothWays) {
    // Every body byte escaped: a 2941-byte packet out, a 2937-byte one back.
    std::vector<uint8_t> body(1440);
    for (size_t i = 0; i < body.size(); ++i) body[i] = (i % 2) ? 0xa2 : 0xa3;
    ASSERT_EQ(Run(body, 0, 1000, 2945), 0) << GetErr();
    EXPECT_EQ(dev.BadChecksumCount(), 0u);
    ASSERT_EQ(dev.device().ReceivedCount(), 1u);
    EXPECT_EQ(dev.device().Received()[0].body, body);
    ASSERT_EQ(req.respLen, 1440);
    std::vector<uint8_t> want = {0x00};
    want.insert(want.end(), body.begin(), body.end() - 1);
    EXPECT_EQ(Body(), want);
}

TEST_F(Exchange, UnescapesAnyByteAfterA3) {
    // A device may escape bytes that need no escaping: a3 27 stands for a7.
    dev.device().Script(Act(Action::Kind::kSilent));
    std::thread device([&] {
        if (!dev.device().WaitReceived(1, 2000)) return;
        const std::vector<uint8_t> frame =
            devcmd::sim::BuildFrame(0x1234, 0, std::vector<uint8_t>{0x00, 0xa7, 0x01, 0xa7});
        std::vector<uint8_t> line;
        for (uint8_t b : devcmd::sim::EncodeSerialPacket(frame)) {
            if (b == 0xa7) {
                line.push_back(0xa3);
                line.push_back(0x27);
            } else {
                line.push_back(b);
            }
        }
        dev.Send(line);
    });
    const int r = Run(kBody, 0, 1000);
    device.join();
    ASSERT_EQ(r, 0) << GetErr();
    EXPECT_EQ(Body(), (std::vector<uint8_t>{0x00, 0xa7, 0x01, 0xa7}));
}

TEST_F(Exchange, ResponseInThreePieces) {
    Action a;
    a.pieces = 3;
    a.pieceGapMs = 20;
    dev.device().Script(a);
    ASSERT_EQ(Run(kBody, 0, 200), 0) << GetErr();
    EXPECT_EQ(Body(), kEcho);
    EXPECT_EQ(dev.device().ReceivedCount(), 1u);
}

TEST_F(Exchange, FirstPieceRestartsTheWindowOnce) {
    // timeout 300: the window ends 300 ms after the write, or 300 ms after
    // the first piece of an answer, whichever restart comes first, once.
    Action late;
    late.delayMs = 200;
    late.pieces = 3;
    late.pieceGapMs = 120;  // last piece at about 440 ms: inside 200 + 300
    dev.device().Script(late);
    EXPECT_EQ(Run(kBody, 0, 300), 0) << GetErr();
    EXPECT_EQ(Body(), kEcho);

    Action later = late;
    later.pieceGapMs = 200;  // second piece at 400 ms, last at 600 ms: past 200 + 300
    dev.device().Script(later);
    EXPECT_EQ(Run(kBody, 0, 300), 90016);
    EXPECT_STREQ(GetErr(), "Timeout Period is not Enough");
    EXPECT_GE(elapsedMs, 480);
    EXPECT_EQ(dev.device().ReceivedCount(), 2u);
    ExpectPortFree();
}

TEST_F(Exchange, SilentDeviceWithRetry2) {
    dev.device().Script(Act(Action::Kind::kSilent), 3);
    ASSERT_EQ(Run(kBody, 2, 50), 90017);
    EXPECT_EQ(ErrCode, 90017);
    EXPECT_STREQ(GetErr(), "No Response");
    // Attempt k waits k x timeout: 50 + 100 + 150 ms.
    EXPECT_GE(elapsedMs, 295);
    EXPECT_LT(elapsedMs, 800);
    ASSERT_TRUE(dev.WaitPackets(3, 1000));
    const auto packets = dev.Packets();
    ASSERT_EQ(packets.size(), 3u);
    EXPECT_EQ(packets[1], packets[0]);
    EXPECT_EQ(packets[2], packets[0]);
    EXPECT_EQ(req.respLen, 2945) << "a failed exchange leaves respLen alone";
    ExpectPortFree();
}

TEST_F(Exchange, AnswerCutBeforeTerminatorEveryTime) {
    Action cut;
    cut.cutBeforeTerminator = true;
    dev.device().Script(cut, 2);
    EXPECT_EQ(Run(kBody, 1, 50), 90016);
    EXPECT_EQ(ErrCode, 90016);
    EXPECT_STREQ(GetErr(), "Timeout Period is not Enough");
    EXPECT_EQ(dev.device().ReceivedCount(), 2u);
}

TEST_F(Exchange, BadChecksumOnTheLastAttempt) {
    Action bad;
    bad.badChecksum = true;
    dev.device().Script(bad, 2);
    EXPECT_EQ(Run(kBody, 1, 100), 90015);
    // The message shows the checksum computed over what arrived.
    const std::vector<uint8_t> answer = devcmd::sim::BuildFrame(0x1234, 0x11223344, kEcho);
    const uint16_t sum = devcmd::sim::SerialChecksum(std::span<const uint8_t>(answer).subspan(14));
    char want[64];
    std::snprintf(want, sizeof want, "CheckSUM Error, %02xn", sum);
    EXPECT_STREQ(GetErr(), want);
    EXPECT_EQ(dev.device().ReceivedCount(), 2u);
}

TEST_F(Exchange, BadPacketThenGoodOne) {
    Action bad;
    bad.badChecksum = true;
    dev.device().Script(bad);
    EXPECT_EQ(Run(kBody, 1, 100), 0) << GetErr();
    EXPECT_EQ(Body(), kEcho);
    EXPECT_EQ(dev.device().ReceivedCount(), 2u);
}

TEST_F(Exchange, FrameFaultsOfTheLastPacketAreReturned) {
    struct Case {
        Action::Kind kind;
        int32_t code;
        const char* msg;
    } cases[] = {
        {Action::Kind::kBadMarker, 90012, "Format Indication Code(aaaaaaaa_aaaaaaab), 1"},
        {Action::Kind::kBadDataBodyLength, 90013, "Data Body Length (20~1456B), 19"},
        {Action::Kind::kOversize, 90014, "Recv Data Length(Serial) (34~2945Byte), 3000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.msg);
        dev.device().Script(Act(c.kind));
        EXPECT_EQ(Run(kBody, 0, 200, 4000), c.code);
        EXPECT_STREQ(GetErr(), c.msg);
    }
}

TEST_F(Exchange, ShortPacket) {
    dev.device().Script(Act(Action::Kind::kSilent));
    std::thread device([&] {
        if (dev.device().WaitReceived(1, 2000)) dev.Send(std::vector<uint8_t>{0xaa, 0xaa, 0xa2});
    });
    EXPECT_EQ(Run(kBody, 0, 500), 90014);
    device.join();
    EXPECT_STREQ(GetErr(), "Recv Data Length(Serial) (34~2945Byte), 3");
}

TEST_F(Exchange, ResponseLongerThanTheBufferEndsAtOnce) {
    std::vector<uint8_t> body(100, 0x5a);
    EXPECT_EQ(Run(body, 3, 100, 40), 90028);
    EXPECT_STREQ(GetErr(), "COM Read Buffer is too short, 40");
    EXPECT_EQ(req.respLen, 40);
    usleep(300 * 1000);
    EXPECT_EQ(dev.device().ReceivedCount(), 1u) << "no further attempt";
    ExpectPortFree();
}

TEST_F(Exchange, CapacityLeftShrinksWithEachPiece) {
    // The first piece is taken; the second overflows what is left of 60 bytes.
    Action a;
    a.pieces = 2;
    a.pieceGapMs = 50;
    dev.device().Script(a);
    std::vector<uint8_t> body(40, 0x5a);  // answer packet: 71 bytes + terminator
    EXPECT_EQ(Run(body, 0, 500, 60), 90028);
    EXPECT_STREQ(GetErr(), "COM Read Buffer is too short, 24");  // 60 - 36 bytes of the first piece
}

TEST_F(Exchange, CancelDuringThePolls) {
    dev.device().Script(Act(Action::Kind::kSilent), 10);
    std::thread canceller([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        OperationCancel();
    });
    const int r = Run(kBody, 3, 5000);
    canceller.join();
    EXPECT_EQ(r, 91001);
    EXPECT_EQ(ErrCode, 91001);
    EXPECT_STREQ(GetErr(), "No Data Recieved from COM Port") << "the message stays";
    EXPECT_LT(elapsedMs, 1000);
    EXPECT_EQ(dev.device().ReceivedCount(), 1u);
    ExpectPortFree();
}

TEST_F(Exchange, CmdSerialRearmsTheCancelFlag) {
    OperationCancel();
    EXPECT_EQ(Run(kBody, 0, 200), 0) << GetErr();
}

TEST_F(Exchange, NegativeRetrySendsNothing) {
    for (int32_t retry : {-1, INT_MIN}) {
        SCOPED_TRACE(retry);
        EXPECT_EQ(Run(kBody, retry, 100), 90017);
        EXPECT_STREQ(GetErr(), "No Response");
        EXPECT_LT(elapsedMs, 100);
    }
    usleep(100 * 1000);
    EXPECT_TRUE(dev.Packets().empty());
    ExpectPortFree();
}

TEST_F(Exchange, TimeoutBelowTenDoesNotWait) {
    for (int32_t timeout : {9, 0, -50}) {
        SCOPED_TRACE(timeout);
        dev.device().ClearReceived();
        dev.ClearLine();
        EXPECT_EQ(Run(kBody, 2, timeout), 90017);
        EXPECT_STREQ(GetErr(), "No Response");
        EXPECT_LT(elapsedMs, 100);
        EXPECT_TRUE(dev.WaitPackets(3, 1000)) << "three sends, no wait between them";
    }
}

TEST_F(Exchange, LateAnswerIsTakenByTheNextAttempt) {
    Action late;
    late.delayMs = 200;  // after attempt 1's 100 ms, inside attempt 2's 200 ms (100..300)
    dev.device().Script(late);
    EXPECT_EQ(Run(kBody, 1, 100), 0) << GetErr();
    EXPECT_EQ(Body(), kEcho);
    EXPECT_GE(elapsedMs, 190);
    // The device reads the second command only once it has answered the
    // first, so it may come to it after the call returned.
    EXPECT_TRUE(dev.device().WaitReceived(2, 1000)) << "the command was sent a second time";
}

TEST_F(Exchange, NoiseBeforeAPacketSpoilsIt) {
    Action noisy;
    noisy.noiseBefore = 3;
    dev.device().Script(noisy);
    EXPECT_EQ(Run(kBody, 0, 200), 90015);
    dev.device().Script(noisy);
    EXPECT_EQ(Run(kBody, 1, 200), 0) << GetErr();
    EXPECT_EQ(Body(), kEcho);
}

namespace {

// Answers the first command with a bad packet followed at once by the start
// of another one (no terminator), as a device that babbles might.
void BadPacketAndTail(devcmd::sim::SerialDevice& dev) {
    if (!dev.device().WaitReceived(1, 2000)) return;
    std::vector<uint8_t> line = devcmd::sim::EncodeSerialPacket(devcmd::sim::BuildFrame(0x1234, 0, kEcho),
                                                                true, /*flipChecksum=*/true);
    line.insert(line.end(), {0xaa, 0xaa, 0xaa});
    dev.Send(line);
}

}  // namespace

TEST_F(Exchange, DrainAfterABadPacketBeforeAnAttemptBelowRetry) {
    // retry 2: attempt 1 is below retry, so the tail is drained and attempt 2
    // gets a clean answer.
    dev.device().Script(Act(Action::Kind::kSilent));
    std::thread device([&] { BadPacketAndTail(dev); });
    EXPECT_EQ(Run(kBody, 2, 200), 0) << GetErr();
    device.join();
    EXPECT_EQ(dev.device().ReceivedCount(), 2u);
}

TEST_F(Exchange, NoDrainBeforeTheFinalAttempt) {
    // retry 1: attempt 1 is not below retry; the tail stays and spoils the
    // final answer.
    dev.device().Script(Act(Action::Kind::kSilent));
    std::thread device([&] { BadPacketAndTail(dev); });
    const int r = Run(kBody, 1, 200);
    device.join();
    EXPECT_EQ(r, 90015);
    EXPECT_EQ(dev.device().ReceivedCount(), 2u);
}

TEST_F(Exchange, DrainEndsWhileTheDeviceKeepsSending) {
    dev.device().Script(Act(Action::Kind::kSilent), 10);
    std::atomic<bool> done{false};
    std::thread babbler([&] {
        if (!dev.device().WaitReceived(1, 2000)) return;
        dev.Send(devcmd::sim::EncodeSerialPacket(devcmd::sim::BuildFrame(0x1234, 0, kEcho), true, true));
        const std::vector<uint8_t> junk(64, 0x55);
        const auto until = Clock::now() + std::chrono::seconds(3);
        while (!done && Clock::now() < until) dev.Send(junk);
    });
    const int r = Run(kBody, 3, 100);
    done = true;
    babbler.join();
    // The drain gave up; the next attempt then filled its buffer with junk.
    EXPECT_EQ(r, 90028);
    EXPECT_LT(elapsedMs, 2000);
}

TEST_F(Exchange, BuildFailuresSendNothing) {
    EXPECT_EQ(Run({1, 2, 3}, 0, 100), 90002);
    EXPECT_STREQ(GetErr(), "Send Cmd Length (4~1440 byte), 3");
    EXPECT_EQ(Run(std::vector<uint8_t>(1441, 1), 0, 100), 90002);
    EXPECT_STREQ(GetErr(), "Send Cmd Length (4~1440 byte), 1441");
    EXPECT_EQ(Run(kBody, 0, 100, 2945, 65536), 90001);
    EXPECT_STREQ(GetErr(), "Send VCID (0~65535), 65536");
    usleep(50 * 1000);
    EXPECT_TRUE(dev.LineBytes().empty());
}

TEST_F(Exchange, OpenAndSettingsFailuresSendNothing) {
    param = serialtest::SerialParams("pts/x99");
    EXPECT_EQ(Run(kBody, 0, 100), 90021);
    EXPECT_STREQ(GetErr(), "pts/x99 is not Available\n");

    // A port name that fills the whole field is read no further than it.
    param = serialtest::SerialParams(port);
    std::memcpy(param.port, "zzzzzzzz", 8);
    param.baudRate = 0x41414141;
    EXPECT_EQ(Run(kBody, 0, 100), 90021);
    EXPECT_STREQ(GetErr(), "zzzzzzzz is not Available\n");

    param = serialtest::SerialParams(port, 115200, 8, "none");
    EXPECT_EQ(Run(kBody, 0, 100), 90033);
    EXPECT_STREQ(GetErr(), "Invalid Parity  none \n");
    param = serialtest::SerialParams(port, 115200, 8, "NO", "ONE");
    std::memcpy(param.stopBits, "ONEONEON", 8);
    EXPECT_EQ(Run(kBody, 0, 100), 90034);
    EXPECT_STREQ(GetErr(), "Invalid StopBits  ONEONEON \n");
    usleep(50 * 1000);
    EXPECT_TRUE(dev.LineBytes().empty());
    ExpectPortFree();
}

TEST_F(Exchange, StaleBytesOfAnEarlierExchangeAreDiscarded) {
    // The device answers late, after the host closed the port; the next
    // exchange must not take that answer for its own.
    Action late;
    late.delayMs = 80;
    dev.device().Script(late);
    EXPECT_EQ(Run(kBody, 0, 20), 90017);
    ASSERT_TRUE(dev.WaitHostQueued(1, 2000));
    dev.device().SetHandler(0x0777, [](const devcmd::sim::Command&) {
        return std::vector<uint8_t>{0, 7, 7, 7};
    });
    EXPECT_EQ(Run(kBody, 0, 500, 2945, 0x0777), 0) << GetErr();
    EXPECT_EQ(Body(), (std::vector<uint8_t>{0, 7, 7, 7}));
}
