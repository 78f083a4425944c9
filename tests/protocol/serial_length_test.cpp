// A serial packet's Data Body Length against the packet's exact size. The
// terminator delimits a serial frame, and the checksum does not cover the
// length field, so a field that disagrees with the unescaped size marks a
// corrupted packet: it is refused with the frame check's length code before
// anything reaches the host, and the attempt is used up. A UDP datagram
// keeps its rule (the frame may be followed by more bytes).
#include <gtest/gtest.h>

#include <cstdio>
#include <thread>
#include <vector>

#include "core/state.h"
#include "devcmd.h"
#include "protocol/frame.h"
#include "sim/device.h"
#include "sim/serial_device.h"
#include "tests/support/serial_fixture.h"

namespace {

using devcmd::sim::Action;
using serialtest::SerialFixture;

constexpr uint32_t kId = 0x11223344;

std::vector<uint8_t> WithLength(std::vector<uint8_t> f, int n) {
    f[12] = static_cast<uint8_t>(n);
    f[13] = static_cast<uint8_t>(n >> 8);
    return f;
}

class LengthField : public SerialFixture {
  protected:
    void TearDown() override {
        if (answerer.joinable()) answerer.join();
        SerialFixture::TearDown();
    }
    // The device answers the next `lines.size()` commands with these line
    // bytes, one each.
    void AnswerWith(std::vector<std::vector<uint8_t>> lines) {
        Action silent;
        silent.kind = Action::Kind::kSilent;
        dev.device().Script(silent, static_cast<int>(lines.size()));
        const size_t seen = dev.device().ReceivedCount();
        answerer = std::thread([this, seen, lines] {
            for (size_t i = 0; i < lines.size(); ++i)
                if (dev.device().WaitReceived(seen + i + 1, 2000)) dev.Send(lines[i]);
        });
    }
    int Run(int32_t retry) {
        resp.assign(2945 + 16, 0xee);
        req = CmdReq{};
        req.vcid = 0x1234;
        req.cmd = cmd.data();
        req.cmdLen = static_cast<int32_t>(cmd.size());
        req.resp = resp.data();
        req.respLen = 2945;
        req.retry = retry;
        req.timeout = 300;
        SerialParam p = serialtest::SerialParams(port);
        const int r = CmdSerial(&req, &p);
        if (answerer.joinable()) answerer.join();
        return r;
    }
    std::vector<uint8_t> cmd = {1, 2, 3, 4};
    std::vector<uint8_t> resp;
    CmdReq req{};
    std::thread answerer;
};

TEST_F(LengthField, DisagreeingLengthIsRefusedOverSerial) {
    const std::vector<uint8_t> body12(12, 0x5a);  // Data Body Length 28 (0x1c)
    const std::vector<uint8_t> body1440(1440, 0x21);
    struct Case {
        const char* name;
        std::vector<uint8_t> frame;
        int result;
        int dbl;  // printed in the message on a refusal
    };
    const std::vector<Case> cases = {
        {"exact: 12-byte body", devcmd::sim::BuildFrame(0x1234, kId, body12), 0, 28},
        {"exact: 1440-byte body", devcmd::sim::BuildFrame(0x1234, kId, body1440), 0, 1456},
        {"0x1c became 0x14: 8 bytes fewer than the packet holds",
         WithLength(devcmd::sim::BuildFrame(0x1234, kId, body12), 0x14), 90013, 0x14},
        {"one byte fewer", WithLength(devcmd::sim::BuildFrame(0x1234, kId, body12), 27), 90013, 27},
        {"one byte more", WithLength(devcmd::sim::BuildFrame(0x1234, kId, body12), 29), 90013, 29},
        {"1455 for a 1440-byte body", WithLength(devcmd::sim::BuildFrame(0x1234, kId, body1440), 1455), 90013,
         1455},
        {"below the range", WithLength(devcmd::sim::BuildFrame(0x1234, kId, body12), 19), 90013, 19},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AnswerWith({devcmd::sim::EncodeSerialPacket(c.frame)});
        EXPECT_EQ(Run(0), c.result) << GetErr();
        if (c.result == 0) {
            EXPECT_EQ(req.respLen, c.dbl - 16);
        } else {
            char msg[64];
            std::snprintf(msg, sizeof msg, "Data Body Length (20~1456B), %d", c.dbl);
            EXPECT_STREQ(GetErr(), msg);
            EXPECT_EQ(req.respLen, 2945) << "nothing is handed to the host";
        }
    }
}

// A corrupted length uses up its attempt like a bad checksum: the next
// attempt's sound answer is taken.
TEST_F(LengthField, TheNextAttemptTakesASoundAnswer) {
    const std::vector<uint8_t> body(12, 0x33);
    const std::vector<uint8_t> good = devcmd::sim::BuildFrame(0x1234, kId, body);
    AnswerWith(
        {devcmd::sim::EncodeSerialPacket(WithLength(good, 0x14)), devcmd::sim::EncodeSerialPacket(good)});
    ASSERT_EQ(Run(1), 0) << GetErr();
    EXPECT_EQ(req.respLen, 12);
    EXPECT_EQ(std::vector<uint8_t>(resp.begin(), resp.begin() + 12), body);
}

// The frame check itself: only the serial path asks for the exact length.
TEST(LengthFieldFrame, ExactOnlyWhereAsked) {
    std::vector<uint8_t> f = devcmd::sim::BuildFrame(0x1234, kId, std::vector<uint8_t>(12, 0x44));
    f.resize(f.size() + 8, 0x00);  // a datagram with 8 bytes after the frame
    std::vector<uint8_t> a = f;
    int32_t len = static_cast<int32_t>(a.size());
    EXPECT_EQ(devcmd::ChkRespFrame(a.data(), &len), 1) << "the UDP rule: trailing bytes are not looked at";
    EXPECT_EQ(len, 12);
    std::vector<uint8_t> b = f;
    len = static_cast<int32_t>(b.size());
    EXPECT_EQ(devcmd::ChkRespFrame(b.data(), &len, true), 0);
    EXPECT_EQ(devcmd::ErrCode, 90013);
    EXPECT_EQ(b, f) << "a refused frame is left as it was";
}

}  // namespace
