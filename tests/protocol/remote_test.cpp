// Relayed commands refused before anything is sent, on both carriers.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <ostream>
#include <vector>

#include "core/state.h"
#include "devcmd.h"
#include "protocol/exchange.h"
#include "tests/support/params.h"

using namespace devcmd;

namespace {

// Both carriers point at nothing that answers: a refusal must come before
// any exchange, so they are never used.
int Relayed(Transport carrier, CmdReq* req, RemoteAddr* remote) {
    const EtherParam ether = testsupport::UdpParams("127.0.0.1", 9);
    const SerialParam serial = testsupport::SerialParams("nodev", 9600);
    return carrier == Transport::kEther ? RemoteEther(req, &ether, remote)
                                        : RemoteSerial(req, &serial, remote);
}

}  // namespace

namespace devcmd {
// Names the carrier in test output.
void PrintTo(Transport c, std::ostream* os) {
    *os << (c == Transport::kEther ? "Ether" : "Serial");
}
}  // namespace devcmd

// Holds no state: each case builds its own request and address, so nothing carries over except the
// library's global error and cancel flag.
class RemoteRefusal : public testing::TestWithParam<Transport> {};

TEST_P(RemoteRefusal, BodyLengthOutsideFourTo1392) {
    // 3 and 1393 are the nearest refused lengths. 1440 is the envelope size of the largest body,
    // so it shows that the limit applies to the caller's body and not to the envelope. INT_MAX
    // would overflow if header sizes were added before the check.
    struct Case {
        int32_t len;
        const char* msg;
    } cases[] = {
        {3, "Send RemoteCmd Length (4~1392 byte), 3"},
        {1393, "Send RemoteCmd Length (4~1392 byte), 1393"},
        {1440, "Send RemoteCmd Length (4~1392 byte), 1440"},
        {0, "Send RemoteCmd Length (4~1392 byte), 0"},
        {-4, "Send RemoteCmd Length (4~1392 byte), -4"},
        {INT_MAX, "Send RemoteCmd Length (4~1392 byte), 2147483647"},
    };
    // Shorter than some of the lengths claimed below, which is sound only because the length is
    // refused before the body is read.
    std::vector<uint8_t> body(1400, 0x42);
    std::vector<uint8_t> resp(64, 0x99);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.len);
        CmdReq req{0x10, body.data(), c.len, resp.data(), 64, 0, 100, 0};
        RemoteAddr remote{{1, 2, 3, 4, 5, 6, 7, 8}, 0xEE};
        OperationCancel();  // a cancel before the call has no effect on it
        EXPECT_EQ(Relayed(GetParam(), &req, &remote), 90071);
        EXPECT_EQ(ErrCode, 90071);
        EXPECT_STREQ(GetErr(), c.msg);
        EXPECT_EQ(remote.status, 0xEE) << "status untouched";
        EXPECT_EQ(req.cmdLen, c.len);
        EXPECT_EQ(req.respLen, 64);
        EXPECT_EQ(req.vcid, 0x10u);
        EXPECT_EQ(resp[0], 0x99);
        // The cancel above left the flag at 0, so it must be set again before the length check
        // returns.
        EXPECT_EQ(ContinueFlag.load(), 1) << "the call re-armed the cancel flag";
    }
}

// The body has an accepted length of 4, so only the VCID can cause the refusal.
TEST_P(RemoteRefusal, VcidAbove65535) {
    std::vector<uint8_t> body(4, 1);
    std::vector<uint8_t> resp(64, 0x99);
    // 65536 is the first value out of range. 0xFFFFFFFF appears as -1 because the message prints
    // the VCID as a signed 32-bit number.
    struct Case {
        uint32_t vcid;
        const char* msg;
    } cases[] = {
        {65536, "Send VCID (0~65535), 65536"},
        {0xFFFFFFFFu, "Send VCID (0~65535), -1"},
    };
    for (const Case& c : cases) {
        CmdReq req{c.vcid, body.data(), 4, resp.data(), 64, 0, 100, 0};
        RemoteAddr remote{{1, 2, 3, 4, 5, 6, 7, 8}, 0xEE};
        EXPECT_EQ(Relayed(GetParam(), &req, &remote), 90001);
        EXPECT_STREQ(GetErr(), c.msg);
        EXPECT_EQ(remote.status, 0xEE);
        EXPECT_EQ(req.respLen, 64);
    }
}

INSTANTIATE_TEST_SUITE_P(BothCarriers, RemoteRefusal, testing::Values(Transport::kEther, Transport::kSerial),
                         [](const testing::TestParamInfo<Transport>& info) {
                             // Gives each test a readable suffix in place of the parameter's
                             // index.
                             return info.param == Transport::kEther ? std::string("Ether")
                                                                    : std::string("Serial");
                         });
