// The four single-device uploads through the exported functions, each chunk
// judged by a simulated firmware sink on the far end of a real carrier (UDP
// on 127.0.0.1, a pseudo-terminal, or either through a simulated relay): the
// segments and header types on the wire, the waits, the refusals, and what
// the caller's request holds afterwards.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "core/state.h"
#include "devcmd.h"
#include "sim/firmware_sink.h"
#include "sim/relay.h"
#include "tests/support/emulation.h"
#include "tests/support/test_images.h"
#include "tests/support/way_device.h"
#include "tests/support/ways.h"

namespace {

using devcmd::sim::Command;
using devcmd::sim::FirmwareSink;
using devcmd::sim::Relay;

constexpr int32_t kSeg = 0xD0000;
constexpr int32_t kCapacity = 300;

using testsupport::OverUdp;
using testsupport::Relayed;
using testsupport::Way;
using testsupport::WayName;

const Relay::Address kRemote = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7};

// One device with a firmware sink for `vcid`, reached one way. The handler
// in front of the sink notes the sockets-started flag at every chunk.
class Line {
  public:
    Line(Way way, uint16_t vcid) : sink(vcid), device_(way, kRemote), vcid_(vcid) {}

    bool Start() {
        if (!device_.Start()) return false;
        device_.Target().SetHandler(vcid_, [this](const Command& c) {
            {
                std::lock_guard lock(mu_);
                sockStarted_.push_back(devcmd::SockStarted);
            }
            return sink.Take(c.body);
        });
        return true;
    }

    CmdReq Request(std::vector<uint8_t>& image, int32_t timeout = 300, int32_t retry = 1) {
        CmdReq r{};
        r.vcid = vcid_;
        r.cmd = image.data();
        r.cmdLen = static_cast<int32_t>(image.size());
        r.resp = resp;
        r.respLen = kCapacity;
        r.retry = retry;
        r.timeout = timeout;
        return r;
    }

    int Upload(CmdReq* req) { return device_.FirmUpload(req); }

    // Chunk commands that reached the sink's device, resends included.
    size_t Chunks() const { return device_.Target().ReceivedCount(); }
    // The sockets-started flag as it stood at each chunk.
    std::vector<int> SockStartedSeen() const {
        std::lock_guard lock(mu_);
        return sockStarted_;
    }
    Relay& relay() { return device_.relay; }
    RemoteAddr& remote() { return device_.remote; }

    FirmwareSink sink;
    uint8_t resp[kCapacity] = {};

  private:
    testsupport::WayDevice device_;
    uint16_t vcid_;
    mutable std::mutex mu_;
    std::vector<int> sockStarted_;
};

class Upload : public testing::TestWithParam<Way> {
  protected:
    void SetUp() override {
        if (!OverUdp(GetParam())) DEVCMD_SKIP_WITHOUT_TERMIOS2();
    }
    Way way() const { return GetParam(); }
};

// What one segment must look like at the sink: its number as a 16-byte
// header carries it (-1 for 8-byte headers), its header type, and where its
// data and its trailer block lie in the original image.
struct Seg {
    int32_t number;
    int type;
    size_t dataAt, dataLen;
    size_t trailerAt = 0, trailerLen = 0;
};

struct PlanCase {
    const char* name;
    uint16_t vcid;
    std::function<std::vector<uint8_t>()> image;
    std::vector<Seg> segments;
    int32_t cmdLenAfter;
    bool large;  // left to the UDP ways, to keep the serial runs short
};

TEST_P(Upload, SegmentsHeaderTypesAndWhatTheRequestHoldsAfterwards) {
    const PlanCase cases[] = {
        {"2500 bytes, no trailer class",
         0x1234,
         [] { return RandomImage(2500, 1); },
         {{-1, 0, 0, 2500}},
         2500,
         false},
        {"2500 bytes, class 0xCD10",
         0xCD1A,
         [] { return RandomImage(2500, 2); },
         {{-1, 3, 0, 2500}},
         2500,
         false},
        {"exactly one chunk", 0x1234, [] { return RandomImage(1024, 3); }, {{-1, 0, 0, 1024}}, 1024, false},
        {"one chunk and one byte",
         0x1234,
         [] { return RandomImage(1025, 4); },
         {{-1, 0, 0, 1025}},
         1025,
         false},
        {"one byte", 0x0001, [] { return RandomImage(1, 5); }, {{-1, 0, 0, 1}}, 1, false},
        {"0xCD45, 65792 bytes: 64 KiB and a 256-byte trailer",
         0xCD45,
         [] { return RandomImage(65792, 6); },
         {{-1, 4, 0, 65536, 65536, 256}},
         65536,
         false},
        {"0xCD40, a trailer of exactly 1024 bytes",
         0xCD40,
         [] { return RandomImage(65536 + 1024, 7); },
         {{-1, 4, 0, 65536, 65536, 1024}},
         65536,
         false},
        {"0x6031, 5000 bytes: 4 KiB and a 904-byte trailer",
         0x6031,
         [] { return RandomImage(5000, 8); },
         {{1, 2, 0, 4096, 4096, 904}},
         4096,
         false},
        {"0xCD40, 65536 bytes stay whole",
         0xCD40,
         [] { return RandomImage(65536, 9); },
         {{-1, 0, 0, 65536}},
         65536,
         false},
        {"0xCD40, 6145 bytes stay whole",
         0xCD40,
         [] { return RandomImage(6145, 10); },
         {{-1, 0, 0, 6145}},
         6145,
         false},
        {"0xCD40, 4096 bytes stay whole",
         0xCD40,
         [] { return RandomImage(4096, 11); },
         {{-1, 0, 0, 4096}},
         4096,
         false},
        {"0xCD40, 67585 bytes with byte 0 = 2 stay whole",
         0xCD40,
         [] {
             auto v = RandomImage(67585, 12);
             v[0] = 2;
             return v;
         },
         {{-1, 0, 0, 67585}},
         67585,
         false},
        {"0xCD40, 200000 bytes naming a main part of 199744",
         0xCD40,
         [] { return LargeImage(199744, 256, 13); },
         {{-1, 4, 0, 199744, 199744, 256}},
         199744,
         false},
        {"segment and ten bytes",
         0x1234,
         [] { return RandomImage(kSeg + 10, 14); },
         {{1, 1, 0, kSeg}, {2, 1, kSeg, 10}},
         10,
         true},
        {"two full segments",
         0x1234,
         [] { return RandomImage(2 * kSeg, 15); },
         {{1, 1, 0, kSeg}, {2, 1, kSeg, kSeg}},
         kSeg,
         true},
        {"three segments: no trailer for the third",
         0x1234,
         [] { return RandomImage(2 * kSeg + 7, 16); },
         {{1, 1, 0, kSeg}, {2, 1, kSeg, kSeg}, {3, 1, 2 * kSeg, 7}},
         7,
         true},
        {"0x6030, two segments, a region of 512",
         0x6030,
         [] { return LargeImage(0xE0000, 512, 17); },
         {{1, 2, 0, kSeg, 0xE0000, 256}, {2, 2, kSeg, 0x10000, 0xE0000 + 256, 256}},
         0x10000,
         true},
        {"0x6030, a region of 300 naming a first block of 72",
         0x6030,
         [] {
             auto v = LargeImage(0xE0000, 300, 18);
             v[0xE0000 + 1] = 0x46;
             return v;
         },
         {{1, 2, 0, kSeg, 0xE0000, 72}, {2, 2, kSeg, 0x10000, 0xE0000 + 72, 228}},
         0x10000,
         true},
        {"0x6030, an odd region of 513: its last byte is not sent",
         0x6030,
         [] { return LargeImage(0xE0000, 513, 19); },
         {{1, 2, 0, kSeg, 0xE0000, 256}, {2, 2, kSeg, 0x10000, 0xE0000 + 256, 256}},
         0x10000,
         true},
    };
    for (const PlanCase& c : cases) {
        if (c.large && !OverUdp(way())) continue;
        SCOPED_TRACE(c.name);
        Line line(way(), c.vcid);
        ASSERT_TRUE(line.Start());
        std::vector<uint8_t> image = c.image();
        const std::vector<uint8_t> original = image;
        CmdReq req = line.Request(image);
        ASSERT_EQ(line.Upload(&req), 0) << GetErr();
        EXPECT_EQ(line.sink.Violations(), std::vector<std::string>{});
        EXPECT_EQ(line.sink.Resends(), 0u);
        const auto segs = line.sink.Segments();
        ASSERT_EQ(segs.size(), c.segments.size());
        size_t chunks = 0;
        for (size_t k = 0; k < segs.size(); ++k) {
            SCOPED_TRACE(testing::Message() << "segment " << k + 1);
            const Seg& want = c.segments[k];
            EXPECT_EQ(segs[k].number, want.number);
            EXPECT_EQ(segs[k].headerType, want.type);
            EXPECT_TRUE(segs[k].complete);
            EXPECT_TRUE(segs[k].data == std::vector<uint8_t>(
                                            original.begin() + static_cast<long>(want.dataAt),
                                            original.begin() + static_cast<long>(want.dataAt + want.dataLen)))
                << "the segment's data differ";
            EXPECT_EQ(
                segs[k].trailer,
                std::vector<uint8_t>(original.begin() + static_cast<long>(want.trailerAt),
                                     original.begin() + static_cast<long>(want.trailerAt + want.trailerLen)));
            chunks += (want.dataLen + 1023) / 1024 + (want.trailerLen > 0 ? 1 : 0);
        }
        EXPECT_EQ(line.Chunks(), chunks);
        EXPECT_EQ(req.cmdLen, c.cmdLenAfter);
        EXPECT_EQ(req.respLen, 4) << "the length of the last answer body";
        EXPECT_EQ(req.cmd, image.data());
        const Seg& last = c.segments.back();
        EXPECT_EQ(0, std::memcmp(image.data(), original.data() + last.dataAt, last.dataLen))
            << "the segment sent last lies at the front of the buffer";
        EXPECT_EQ(devcmd::SockStarted, 0);
        const std::vector<int> seen = line.SockStartedSeen();
        EXPECT_EQ(seen, std::vector<int>(seen.size(), OverUdp(way()) ? 1 : 0))
            << "held exactly while a segment goes out over UDP";
    }
}

TEST_P(Upload, RefusedBeforeAnythingIsSent) {
    struct Case {
        const char* name;
        uint16_t vcid;
        size_t size;
        int32_t cmdLen;
        const char* message;
        int32_t cmdLenAfter;
    };
    const Case cases[] = {
        {"empty image", 0x1234, 16, 0, "Invalid Firmware Size, 0", 0},
        {"negative size", 0x1234, 16, -5, "Invalid Firmware Size, -5", -5},
        {"negative size, trailer class", 0x6031, 16, -5, "Invalid Firmware Size, -5", -5},
        // A trailer block of more than 1024 bytes does not fit its chunk.
        {"trailer of 1025 bytes", 0xCD40, 65536 + 1025, 65536 + 1025, "Invalid Firmware Size, 1025", 65536},
        {"trailer of 2048 bytes", 0x6031, 4096 + 2048, 4096 + 2048, "Invalid Firmware Size, 2048", 4096},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Line line(way(), c.vcid);
        ASSERT_TRUE(line.Start());
        std::vector<uint8_t> image = RandomImage(c.size, 20);
        CmdReq req = line.Request(image);
        req.cmdLen = c.cmdLen;
        EXPECT_EQ(line.Upload(&req), 90061);
        EXPECT_EQ(devcmd::ErrCode, 90061);
        EXPECT_STREQ(GetErr(), c.message);
        EXPECT_EQ(req.cmdLen, c.cmdLenAfter);
        EXPECT_EQ(req.respLen, kCapacity);
        EXPECT_EQ(line.Chunks(), 0u);
        EXPECT_EQ(devcmd::SockStarted, 0);
        if (Relayed(way())) {
            EXPECT_EQ(line.remote().status, 0xEE);
        }
    }
}

TEST_P(Upload, ARejectedTrailerChunkEndsTheUploadBeforeAnyData) {
    for (const uint16_t vcid : {uint16_t{0x6031}, uint16_t{0xCD45}}) {
        SCOPED_TRACE(vcid);
        Line line(way(), vcid);
        ASSERT_TRUE(line.Start());
        line.sink.RejectChunk(0, 0x09);
        std::vector<uint8_t> image = RandomImage(vcid == 0x6031 ? 5000 : 65792, 21);
        CmdReq req = line.Request(image);
        EXPECT_EQ(line.Upload(&req), 90062);
        EXPECT_EQ(devcmd::ErrCode, 90062);
        EXPECT_STREQ(GetErr(), "Firm Size or SeqNum is Invalid");
        EXPECT_EQ(line.Chunks(), 1u) << "no data chunk follows";
        EXPECT_EQ(req.respLen, kCapacity);
        EXPECT_EQ(req.resp[0], 0x09);
        EXPECT_EQ(devcmd::SockStarted, 0);
    }
}

// The uploads that travel over UDP, directly or relayed. A serial attempt
// counts 10 ms polls rather than the clock, and its capacities are those of
// the serial exchange, so the waits and the exact capacities below are
// checked on these two.
class UdpUpload : public Upload {};

// Waits, with a time-out of 100 ms per attempt and no retry: the last chunk
// of a segment gets four times that for header type 2 and twice that for the
// others; the trailer and data chunks get it unchanged.
TEST_P(UdpUpload, TheLastChunkAloneGetsALongerWait) {
    struct Case {
        const char* name;
        uint16_t vcid;
        size_t size;
        int delayedChunk;  // index among the chunks, or -1 for the last chunk of every segment
        int delayMs;
        int result;
    };
    const Case cases[] = {
        {"type 2, last chunk three times late", 0x6031, 5000, -1, 300, 0},
        {"type 4, last chunk one and a half times late", 0xCD41, 65792, -1, 150, 0},
        {"type 4, last chunk three times late", 0xCD41, 65792, -1, 300, 90017},
        {"type 0, last chunk one and a half times late", 0x1234, 2500, -1, 150, 0},
        {"type 0, last chunk three times late", 0x1234, 2500, -1, 300, 90017},
        {"type 3, last chunk one and a half times late", 0xCD11, 2500, -1, 150, 0},
        {"type 0, a data chunk one and a half times late", 0x1234, 2500, 1, 150, 90017},
        {"type 2, the trailer chunk one and a half times late", 0x6031, 5000, 0, 150, 90017},
        {"type 1, last chunk of segment 1 three times late", 0x1234, kSeg + 10, -1, 300, 90017},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Line line(way(), c.vcid);
        ASSERT_TRUE(line.Start());
        if (c.delayedChunk < 0) {
            line.sink.DelayLast(c.delayMs);
        } else {
            line.sink.DelayChunk(static_cast<size_t>(c.delayedChunk), c.delayMs);
        }
        std::vector<uint8_t> image = RandomImage(c.size, 22);
        CmdReq req = line.Request(image, 100, 0);
        const int rc = line.Upload(&req);
        EXPECT_EQ(rc, c.result) << GetErr();
        if (c.result == 0) {
            EXPECT_EQ(req.respLen, 4);
            EXPECT_TRUE(line.sink.Complete());
        } else {
            EXPECT_STREQ(GetErr(), "No Response");
            EXPECT_EQ(req.respLen, kCapacity) << "a failed exchange leaves the capacity";
        }
        if (c.size > static_cast<size_t>(kSeg)) {
            EXPECT_EQ(req.cmdLen, kSeg) << "no second segment";
        }
        EXPECT_EQ(devcmd::SockStarted, 0);
    }
}

// Each chunk and each segment starts again from the caller's capacity: with
// room for exactly one answer datagram, a length left behind by an earlier
// answer would make the next answer too large for the buffer.
TEST_P(UdpUpload, EveryChunkAndSegmentStartsFromTheCallersCapacity) {
    // A 4-byte answer body is a 34-byte frame; relayed, the outer body adds
    // the 20-byte relay header in front of the carried 32 bytes.
    const int32_t exact = Relayed(way()) ? 30 + 20 + 32 : 34;
    Line line(way(), 0x1234);
    ASSERT_TRUE(line.Start());
    std::vector<uint8_t> image = RandomImage(kSeg + 3000, 23);
    const std::vector<uint8_t> original = image;
    CmdReq req = line.Request(image);
    req.respLen = exact;
    ASSERT_EQ(line.Upload(&req), 0) << GetErr();
    EXPECT_EQ(req.respLen, 4);
    EXPECT_TRUE(line.sink.Image() == original);

    // One byte less holds no answer: the first chunk fails, the capacity stays.
    Line tight(way(), 0x1234);
    ASSERT_TRUE(tight.Start());
    std::vector<uint8_t> small = RandomImage(3000, 24);
    CmdReq r2 = tight.Request(small, 100, 0);
    r2.respLen = exact - 1;
    EXPECT_EQ(tight.Upload(&r2), 90048);
    EXPECT_EQ(std::string(GetErr()), "Ether Read Buffer is too short, " + std::to_string(exact - 1));
    EXPECT_EQ(r2.respLen, exact - 1);
    EXPECT_EQ(tight.Chunks(), 1u);
}

TEST_P(UdpUpload, AFailureInTheSecondSegmentLeavesThatSegmentAtTheFront) {
    {
        SCOPED_TRACE("a data chunk of segment 2 rejected");
        Line line(way(), 0x1234);
        ASSERT_TRUE(line.Start());
        line.sink.RejectChunk(832 + 2);
        std::vector<uint8_t> image = RandomImage(kSeg + 5000, 25);
        const std::vector<uint8_t> original = image;
        CmdReq req = line.Request(image);
        EXPECT_EQ(line.Upload(&req), 90062);
        EXPECT_STREQ(GetErr(), "Firm Size or SeqNum is Invalid");
        EXPECT_EQ(req.cmdLen, 5000);
        EXPECT_EQ(0, std::memcmp(image.data(), original.data() + kSeg, 5000));
        EXPECT_EQ(req.respLen, kCapacity);
        const auto segs = line.sink.Segments();
        ASSERT_GE(segs.size(), 1u);
        EXPECT_TRUE(segs[0].complete);
        EXPECT_EQ(line.Chunks(), 832u + 3u);
    }
    {
        SCOPED_TRACE("the last chunk of segment 1 rejected");
        Line line(way(), 0x1234);
        ASSERT_TRUE(line.Start());
        line.sink.RejectLast(1, 0x33);
        std::vector<uint8_t> image = RandomImage(kSeg + 5000, 26);
        CmdReq req = line.Request(image);
        EXPECT_EQ(line.Upload(&req), 90062);
        EXPECT_STREQ(GetErr(), "Firm Size or SeqNum is invalid");
        EXPECT_EQ(req.respLen, 4) << "the length of the rejecting answer";
        EXPECT_EQ(req.resp[0], 0x33);
        EXPECT_EQ(req.cmdLen, kSeg);
        EXPECT_EQ(line.Chunks(), 832u) << "segment 2 is not sent";
        EXPECT_EQ(devcmd::SockStarted, 0);
    }
}

class RelayedUpload : public Upload {};

TEST_P(RelayedUpload, TheStatusByteHoldsTheLastRemoteStatus) {
    // Three chunks; the relay answers the last with status 0x05 and still
    // carries the remote device's answer, which accepts it.
    Line line(way(), 0x1234);
    ASSERT_TRUE(line.Start());
    line.relay().Script({Relay::kStatusOk, true}, 2);
    line.relay().ScriptAgain(1);
    line.relay().Script({0x05, true});
    std::vector<uint8_t> image = RandomImage(2500, 27);
    const std::vector<uint8_t> original = image;
    CmdReq req = line.Request(image);
    ASSERT_EQ(line.Upload(&req), 0) << GetErr();
    EXPECT_EQ(line.remote().status, 0x05);
    EXPECT_EQ(line.relay().RecordCount(), 4u) << "the busy answer made the last chunk go again";
    EXPECT_EQ(line.Chunks(), 3u);
    EXPECT_EQ(req.respLen, 4);
    EXPECT_TRUE(line.sink.Image() == original);
}

TEST_P(RelayedUpload, ACarriedAnswerThatFailsTheCheckEndsTheUpload) {
    // Status 0x05 without a carried frame on the second chunk: the unwrapped
    // part is too short for a frame.
    Line line(way(), 0x1234);
    ASSERT_TRUE(line.Start());
    line.relay().Script({Relay::kStatusOk, true}, 1);
    line.relay().Script({0x05, false});
    std::vector<uint8_t> image = RandomImage(2500, 28);
    CmdReq req = line.Request(image);
    EXPECT_EQ(line.Upload(&req), 90011);
    EXPECT_STREQ(GetErr(), "Invalid Recv Data Length (34~1472B), 2");
    EXPECT_EQ(line.remote().status, 0x05);
    EXPECT_EQ(req.respLen, kCapacity);
    EXPECT_EQ(line.Chunks(), 1u);
    EXPECT_EQ(devcmd::SockStarted, 0);
}

INSTANTIATE_TEST_SUITE_P(Ways, Upload,
                         testing::Values(Way::kUdp, Way::kSerial, Way::kUdpRelay, Way::kSerialRelay),
                         [](const testing::TestParamInfo<Way>& i) { return std::string(WayName(i.param)); });
INSTANTIATE_TEST_SUITE_P(Ways, UdpUpload, testing::Values(Way::kUdp, Way::kUdpRelay),
                         [](const testing::TestParamInfo<Way>& i) { return std::string(WayName(i.param)); });
INSTANTIATE_TEST_SUITE_P(Ways, RelayedUpload, testing::Values(Way::kUdpRelay, Way::kSerialRelay),
                         [](const testing::TestParamInfo<Way>& i) { return std::string(WayName(i.param)); });

}  // namespace
