#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core/state.h"
#include "devcmd.h"
#include "protocol/frame.h"

using namespace devcmd;

namespace {

// A response frame with the given body, built the way a device builds it.
std::vector<uint8_t> Response(const std::vector<uint8_t>& body) {
    std::vector<uint8_t> f(30 + body.size() + 1, 0);
    std::memcpy(f.data() + 30, body.data(), body.size());
    int32_t len = static_cast<int32_t>(body.size());
    EXPECT_EQ(MakeCmdFrame(f.data(), &len, 0x1234), 1);
    f.resize(static_cast<size_t>(len));
    return f;
}

}  // namespace

TEST(Frame, WorkedExample) {
    const uint32_t id = 0x11223344;
    AccessIdSetup(&id);
    uint8_t buf[64];
    std::memset(buf, 0xEE, sizeof buf);
    const uint8_t body[] = {1, 2, 3, 4};
    std::memcpy(buf + 30, body, 4);
    int32_t len = 4;
    ASSERT_EQ(MakeCmdFrame(buf, &len, 0x1234), 1);
    EXPECT_EQ(len, 34);
    const uint8_t want[34] = {0x00, 0x00, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xab, 0x03, 0x00,
                              0x14, 0x00, 0x01, 0xf0, 0x00, 0x00, 0x0c, 0x00, 0x00, 0x00, 0x11, 0x22,
                              0x33, 0x44, 0x34, 0x12, 0x00, 0x00, 0x01, 0x02, 0x03, 0x04};
    EXPECT_EQ(0, std::memcmp(buf, want, 34));
    EXPECT_EQ(buf[34], 0xEE) << "nothing written past the frame";
}

TEST(Frame, LargestBody) {
    std::vector<uint8_t> buf(1470, 0);
    int32_t len = 1440;
    ASSERT_EQ(MakeCmdFrame(buf.data(), &len, 7), 1);
    EXPECT_EQ(len, 1470);
    EXPECT_EQ(buf[12], 0xb0);
    EXPECT_EQ(buf[13], 0x05);
    EXPECT_EQ(buf[18], 0xa8);
    EXPECT_EQ(buf[19], 0x05);
    EXPECT_EQ(buf[20], 0x00);
    EXPECT_EQ(buf[21], 0x00);
}

TEST(Frame, MakeBounds) {
    struct Case {
        uint32_t vcid;
        int32_t n;
        int ok;
        int32_t code;
        const char* msg;
    } cases[] = {
        {65535, 4, 1, 0, nullptr},
        {0, 1440, 1, 0, nullptr},
        {65536, 4, 0, 90001, "Send VCID (0~65535), 65536"},
        {0xFFFFFFFFu, 4, 0, 90001, "Send VCID (0~65535), -1"},
        {1, 3, 0, 90002, "Send Cmd Length (4~1440 byte), 3"},
        {1, 1441, 0, 90002, "Send Cmd Length (4~1440 byte), 1441"},
        {1, -5, 0, 90002, "Send Cmd Length (4~1440 byte), -5"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "vcid " << c.vcid << " n " << c.n);
        std::vector<uint8_t> buf(1600, 0x5A);
        int32_t len = c.n;
        ErrCode = 0;
        EXPECT_EQ(MakeCmdFrame(buf.data(), &len, c.vcid), c.ok);
        if (c.ok == 0) {
            EXPECT_EQ(ErrCode, c.code);
            EXPECT_STREQ(GetErr(), c.msg);
            EXPECT_EQ(len, c.n);
            EXPECT_EQ(buf[0], 0x5A) << "buffer untouched on failure";
        }
    }
}

TEST(Frame, CheckAcceptsAndMovesBody) {
    std::vector<uint8_t> f = Response({9, 8, 7, 6});
    f.push_back(0x77);  // room for the terminating zero
    int32_t len = 34;
    ASSERT_EQ(ChkRespFrame(f.data(), &len), 1);
    EXPECT_EQ(len, 4);
    EXPECT_EQ(f[0], 9);
    EXPECT_EQ(f[3], 6);
    EXPECT_EQ(f[4], 0);
}

TEST(Frame, CheckIgnoresAccessIdAndVcidOfResponse) {
    std::vector<uint8_t> f = Response({1, 2, 3, 4, 5});
    f[22] ^= 0xFF;
    f[26] ^= 0xFF;
    f[0] = 0x55;  // lead-in is not compared either
    f.push_back(0);
    int32_t len = 35;
    EXPECT_EQ(ChkRespFrame(f.data(), &len), 1);
    EXPECT_EQ(len, 5);
}

TEST(Frame, CheckRefusals) {
    struct Case {
        const char* what;
        int32_t received;  // bytes handed to the check
        int markerByte9;   // value of byte 9, -1 to keep
        int dataBodyLen;   // value of bytes 12..13, -1 to keep
        int32_t code;
        const char* msg;
    } cases[] = {
        {"too short", 33, -1, -1, 90011, "Invalid Recv Data Length (34~1472B), 33"},
        {"too long", 1473, -1, -1, 90011, "Invalid Recv Data Length (34~1472B), 1473"},
        {"marker aa", 34, 0xaa, -1, 90012, "Format Indication Code(aaaaaaaa_aaaaaaab), 1"},
        {"marker 2b", 34, 0x2b, -1, 90012, "Format Indication Code(aaaaaaaa_aaaaaaab), 80"},
        {"dbl 19", 34, -1, 19, 90013, "Data Body Length (20~1456B), 19"},
        {"dbl 1457", 1472, -1, 1457, 90013, "Data Body Length (20~1456B), 1457"},
        // Announces 5 body bytes, but only 4 arrived.
        {"dbl beyond received", 34, -1, 21, 90013, "Data Body Length (20~1456B), 21"},
        {"dbl 1456 in short frame", 100, -1, 1456, 90013, "Data Body Length (20~1456B), 1456"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> f(1600, 0x33);
        std::vector<uint8_t> r = Response({1, 2, 3, 4});
        std::memcpy(f.data(), r.data(), r.size());
        if (c.markerByte9 >= 0) f[9] = static_cast<uint8_t>(c.markerByte9);
        if (c.dataBodyLen >= 0) {
            f[12] = static_cast<uint8_t>(c.dataBodyLen);
            f[13] = static_cast<uint8_t>(c.dataBodyLen >> 8);
        }
        const std::vector<uint8_t> before = f;
        int32_t len = c.received;
        EXPECT_EQ(ChkRespFrame(f.data(), &len), 0);
        EXPECT_EQ(ErrCode, c.code);
        EXPECT_STREQ(GetErr(), c.msg);
        EXPECT_EQ(len, c.received);
        EXPECT_EQ(f, before) << "nothing written on failure";
    }
}

TEST(Frame, CheckBoundsThatPass) {
    // 34 and 1472 received bytes pass the length check; 1472 with the
    // largest body leaves 2 trailing bytes that are ignored.
    std::vector<uint8_t> big(1600, 0);
    std::vector<uint8_t> body(1440, 0x42);
    std::vector<uint8_t> r = Response(body);
    std::memcpy(big.data(), r.data(), r.size());
    int32_t len = 1472;
    ASSERT_EQ(ChkRespFrame(big.data(), &len), 1);
    EXPECT_EQ(len, 1440);
    EXPECT_EQ(big[1439], 0x42);
    EXPECT_EQ(big[1440], 0);
}
