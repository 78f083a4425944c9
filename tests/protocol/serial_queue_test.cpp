// The serial exchange reads the port's input queue in blocks; what it read
// beyond the packet it was after must behave as if it were still queued:
// the next attempt takes it, and the drain after a bad packet throws it away.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "devcmd.h"
#include "sim/device.h"
#include "sim/serial_device.h"
#include "tests/support/serial_fixture.h"

using devcmd::sim::Action;
using serialtest::SerialFixture;

namespace {

class QueuedInput : public SerialFixture {
  protected:
    // A bad packet (wrong checksum) and a good one, in one write, once the
    // device has the command.
    void AnswerBadThenGood() {
        Action silent;
        silent.kind = Action::Kind::kSilent;
        dev.device().Script(silent, 3);
        device = std::thread([this] {
            if (!dev.device().WaitReceived(1, 2000)) return;
            const std::vector<uint8_t> bad =
                devcmd::sim::BuildFrame(0x1234, 0, std::vector<uint8_t>{0x00, 0x01, 0x02, 0x03});
            std::vector<uint8_t> line = devcmd::sim::EncodeSerialPacket(bad, true, true);
            const std::vector<uint8_t> good = devcmd::sim::EncodeSerialPacket(
                devcmd::sim::BuildFrame(0x1234, 0, std::vector<uint8_t>{0x00, 0x42, 0x43, 0x44}));
            line.insert(line.end(), good.begin(), good.end());
            dev.Send(line);
        });
    }
    int Run(int32_t retry) {
        param = serialtest::SerialParams(port);
        req = CmdReq{};
        req.vcid = 0x1234;
        req.cmd = body.data();
        req.cmdLen = static_cast<int32_t>(body.size());
        req.resp = resp.data();
        req.respLen = static_cast<int32_t>(resp.size());
        req.retry = retry;
        req.timeout = 300;
        const int r = CmdSerial(&req, &param);
        device.join();
        return r;
    }

    std::thread device;
    std::vector<uint8_t> body = {1, 2, 3, 4};
    std::vector<uint8_t> resp = std::vector<uint8_t>(2945);
    CmdReq req{};
    SerialParam param{};
};

TEST_F(QueuedInput, APacketBehindABadOneAnswersTheNextAttempt) {
    // retry 1: no drain after the bad packet of attempt 1, so attempt 2 takes
    // the good packet that waited behind it.
    AnswerBadThenGood();
    ASSERT_EQ(Run(1), 0) << GetErr();
    ASSERT_EQ(req.respLen, 4);
    EXPECT_EQ(std::vector<uint8_t>(resp.begin(), resp.begin() + 4),
              (std::vector<uint8_t>{0x00, 0x42, 0x43, 0x44}));
    // Sent twice: the answer of attempt 2 was waiting before its command
    // reached the device, so give the device a moment to take it.
    EXPECT_TRUE(dev.device().WaitReceived(2, 2000));
}

TEST_F(QueuedInput, TheDrainAfterABadPacketDiscardsWhatFollowedIt) {
    // retry 2: attempt 1 is below retry, so its bad packet is followed by a
    // drain, which takes the good packet too; the silent attempts 2 and 3
    // then find nothing.
    AnswerBadThenGood();
    EXPECT_EQ(Run(2), 90017);
    EXPECT_STREQ(GetErr(), "No Response");
    EXPECT_EQ(dev.device().ReceivedCount(), 3u);
}

}  // namespace
