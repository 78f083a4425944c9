// The segment plan and the chunk stream through the single-device uploader,
// with an in-process link into a simulated firmware sink: what goes out chunk
// by chunk, what the request holds afterwards, and every way out.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "firmware/chunk_stream.h"
#include "firmware/image.h"
#include "firmware/progress.h"
#include "tests/firmware/fake_links.h"
#include "tests/support/library_state.h"
#include "tests/support/test_images.h"

namespace devcmd {
namespace {

using test::FakeLink;
using test::SentChunk;

constexpr int32_t kSeg = kFirmSegmentMax;
// Its images go out as type 0 while they fit one segment and as type 1 when they need more.
constexpr uint32_t kPlainVcid = 0x1234;  // a class without trailers

uint16_t Seq(const std::vector<uint8_t>& b) {
    return static_cast<uint16_t>(b[0] | b[1] << 8);
}
uint32_t Le32(const std::vector<uint8_t>& b, size_t at) {
    // Each byte is widened before the shift, since a byte of 0x80 or more moved up by 24 would not
    // fit a signed int.
    return uint32_t{b[at]} | uint32_t{b[at + 1]} << 8 | uint32_t{b[at + 2]} << 16 | uint32_t{b[at + 3]} << 24;
}

// The library keeps its error code, message, socket count and cancel flag in globals, so they are
// reset before each test. Tests that loop over cases call SetUp again for the same reason.
class StreamTest : public testing::Test {
  protected:
    void SetUp() override { testsupport::ResetLibraryState(); }

    // The request points into image and does not copy it. The vector has to outlive the upload and
    // keep its size, and its contents change when a later segment is moved to the front.
    CmdReq Request(uint32_t vcid, std::vector<uint8_t>& image) {
        CmdReq r{};
        r.vcid = vcid;
        r.cmd = image.data();
        r.cmdLen = static_cast<int32_t>(image.size());
        r.resp = resp_;
        // Goes in as the capacity of resp_. Once a last chunk has been answered it holds the
        // length of that answer instead.
        r.respLen = kCapacity;
        r.retry = 2;
        r.timeout = 300;
        // A value with no other use in these tests, so it can be recognised in each chunk the link
        // records.
        r.reserved = 0xA5A5A5A5u;
        return r;
    }

    int Upload(CmdReq& req, FakeLink& link) {
        SingleUploader uploader(req, link);
        // The length goes in by pointer because the upload rewrites it: afterwards cmdLen is the
        // size of the segment last prepared, not that of the image.
        return RunFirmPlan(uploader, req.vcid, req.cmd, &req.cmdLen);
    }

    static constexpr int32_t kCapacity = 200;
    uint8_t resp_[kCapacity] = {};
};

TEST_F(StreamTest, TwoThousandFiveHundredBytesMakeThreeType0Chunks) {
    std::vector<uint8_t> image = RandomImage(2500, 1);
    // Compared against a copy, because the upload may overwrite the caller's buffer.
    const std::vector<uint8_t> original = image;
    sim::FirmwareSink sink(kPlainVcid);
    FakeLink link(sink);
    CmdReq req = Request(kPlainVcid, image);

    ASSERT_EQ(Upload(req, link), 0) << ErrMsg;
    ASSERT_EQ(link.sent.size(), 3u);
    const int32_t lengths[] = {1024, 1024, 452};
    for (size_t i = 0; i < 3; ++i) {
        const SentChunk& c = link.sent[i];
        // Checked with ASSERT before the header bytes are read by index.
        ASSERT_EQ(c.body.size(), 1032u);
        EXPECT_EQ(Seq(c.body), i);
        EXPECT_EQ(c.body[2], i < 2 ? 1 : 0);  // more flag
        EXPECT_EQ(c.body[3], 0);
        EXPECT_EQ(static_cast<int32_t>(Le32(c.body, 4)), lengths[i]);
        // The last chunk waits twice as long as the others: 2 * 300 = 600.
        EXPECT_EQ(c.timeout, i < 2 ? 300 : 600);
        // The full 200 for each chunk, although the answers are only 4 bytes long.
        EXPECT_EQ(c.capacity, kCapacity);
        EXPECT_EQ(c.vcid, kPlainVcid);
        EXPECT_EQ(c.retry, 2);
        EXPECT_EQ(c.reserved, 0xA5A5A5A5u);
        EXPECT_EQ(c.sockStarted, 1);
    }
    const std::vector<uint8_t>& last = link.sent[2].body;
    EXPECT_TRUE(std::equal(last.begin() + 8, last.begin() + 8 + 452, original.begin() + 2048));
    // 1,024 - 452 = 572 bytes of filling behind the data.
    EXPECT_TRUE(std::all_of(last.begin() + 8 + 452, last.end(), [](uint8_t b) { return b == 0xFF; }));

    EXPECT_EQ(link.starts, 1);
    EXPECT_EQ(link.stops, 1);
    // The count is back at 0 after the upload, while it was 1 during each chunk.
    EXPECT_EQ(SockStarted, 0);
    EXPECT_EQ(req.cmdLen, 2500);
    EXPECT_EQ(req.respLen, 4);  // the last answer body
    EXPECT_EQ(sink.Violations(), std::vector<std::string>{});
    ASSERT_EQ(sink.Segments().size(), 1u);
    EXPECT_EQ(sink.Segments()[0].headerType, 0);
    EXPECT_EQ(sink.Image(), original);
}

TEST_F(StreamTest, ExactChunkSizesAndTheClassWithItsOwnShortHeader) {
    struct Case {
        uint32_t vcid;
        size_t size;
        size_t chunks;
        int headerType;
    };
    const Case cases[] = {
        {kPlainVcid, 1024, 1, 0},
        {kPlainVcid, 1025, 2, 0},
        {kPlainVcid, 1, 1, 0},
        {0xCD13, 2048, 2, 3},
        {kPlainVcid, static_cast<size_t>(kSeg), 832, 0},
    };
    // An image of exactly kSeg bytes is still a single segment with the short header. Ten bytes
    // more make two segments with 16-byte headers, as the next test shows.
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.vcid << std::dec << " size " << c.size);
        std::vector<uint8_t> image = RandomImage(c.size, 2);
        const std::vector<uint8_t> original = image;
        sim::FirmwareSink sink(static_cast<uint16_t>(c.vcid));
        FakeLink link(sink);
        CmdReq req = Request(c.vcid, image);
        ASSERT_EQ(Upload(req, link), 0) << ErrMsg;
        ASSERT_EQ(link.sent.size(), c.chunks);
        const std::vector<uint8_t>& last = link.sent.back().body;
        // What is left for the last chunk: 1,025 bytes in 2 chunks leave 1, while 2,048 in 2
        // chunks leave a full 1,024 and not 0.
        const size_t r = c.size - (c.chunks - 1) * 1024;
        EXPECT_EQ(Le32(last, 4), r);
        EXPECT_EQ(last[2], 0);
        // A full last chunk has no fill.
        EXPECT_EQ(std::count(last.begin() + 8 + static_cast<long>(r), last.end(), 0xFF),
                  static_cast<long>(1024 - r));
        EXPECT_EQ(sink.Violations(), std::vector<std::string>{});
        EXPECT_EQ(sink.Segments().at(0).headerType, c.headerType);
        EXPECT_EQ(sink.Image(), original);
    }
}

TEST_F(StreamTest, SegmentPlusTenBytesMakesTwoType1Segments) {
    std::vector<uint8_t> image = RandomImage(static_cast<size_t>(kSeg) + 10, 3);
    const std::vector<uint8_t> original = image;
    sim::FirmwareSink sink(kPlainVcid);
    FakeLink link(sink);
    CmdReq req = Request(kPlainVcid, image);

    ASSERT_EQ(Upload(req, link), 0) << ErrMsg;
    ASSERT_EQ(link.sent.size(), 833u);
    for (size_t i = 0; i < 832; ++i) {
        const std::vector<uint8_t>& b = link.sent[i].body;
        ASSERT_EQ(b.size(), 1040u);
        ASSERT_EQ(Seq(b), i);
        ASSERT_EQ(Le32(b, 8), 1u);  // segment number
        // The CRC of the whole segment goes out once, in its last chunk; the other 831 chunks
        // carry 0. It is taken from the copy, since the buffer no longer holds segment 1 after the
        // upload.
        ASSERT_EQ(Le32(b, 12), i == 831 ? CalcCRC32(original.data(), kSeg) : 0u);
        ASSERT_EQ(link.sent[i].timeout, i == 831 ? 600 : 300);
    }
    const std::vector<uint8_t>& second = link.sent[832].body;
    // SeqNum starts again at 0 in each segment, so the segment number is what tells the two apart.
    EXPECT_EQ(Seq(second), 0);
    EXPECT_EQ(Le32(second, 4), 10u);
    EXPECT_EQ(Le32(second, 8), 2u);
    EXPECT_EQ(Le32(second, 12), CalcCRC32(original.data() + kSeg, 10));
    EXPECT_EQ(link.sent[832].timeout, 600);

    // The later segment was moved to the front of the caller's buffer.
    EXPECT_EQ(req.cmdLen, 10);
    EXPECT_TRUE(std::equal(image.begin(), image.begin() + 10, original.begin() + kSeg));
    // The link is started and stopped once per segment, not once per upload.
    EXPECT_EQ(link.starts, 2);
    EXPECT_EQ(link.stops, 2);
    EXPECT_EQ(sink.Violations(), std::vector<std::string>{});
    ASSERT_EQ(sink.Segments().size(), 2u);
    EXPECT_EQ(sink.Segments()[1].number, 2);
    EXPECT_EQ(sink.Image(), original);
}

TEST_F(StreamTest, TwoFullSegmentsAndNothingMore) {
    std::vector<uint8_t> image = RandomImage(2 * static_cast<size_t>(kSeg), 4);
    const std::vector<uint8_t> original = image;
    sim::FirmwareSink sink(kPlainVcid);
    FakeLink link(sink);
    // Longer answers make the capacity check at the end of this test count: respLen is 10 after
    // segment 1, so segment 2 would go out with 10 if the caller's 200 were not put back.
    link.extraAnswerBytes = 6;  // answers of 10 bytes
    CmdReq req = Request(kPlainVcid, image);

    ASSERT_EQ(Upload(req, link), 0) << ErrMsg;
    // An exact multiple of the segment size leaves no empty third segment: 2 * 832 = 1,664 chunks.
    EXPECT_EQ(link.sent.size(), 2u * 832u);
    EXPECT_EQ(req.cmdLen, kSeg);
    EXPECT_EQ(req.respLen, 10);
    EXPECT_TRUE(std::equal(image.begin(), image.begin() + kSeg, original.begin() + kSeg));
    EXPECT_EQ(sink.Image(), original);
    // Every chunk of both segments went out with the caller's capacity.
    for (const SentChunk& c : link.sent) ASSERT_EQ(c.capacity, kCapacity);
}

TEST_F(StreamTest, ThreeSegmentsWithTrailersOnlyOnTheFirstTwo) {
    // Class 0x6030, main part 2 * 0xD0000 + 5000, region of 600: blocks of 300.
    const int32_t mainLen = 2 * kSeg + 5000;
    std::vector<uint8_t> image = LargeImage(mainLen, 600, 5);
    const std::vector<uint8_t> original = image;
    sim::FirmwareSink sink(0x6030);
    FakeLink link(sink);
    CmdReq req = Request(0x6030, image);

    ASSERT_EQ(Upload(req, link), 0) << ErrMsg;
    EXPECT_EQ(sink.Violations(), std::vector<std::string>{});
    const std::vector<sim::FirmwareSink::Segment> segs = sink.Segments();
    ASSERT_EQ(segs.size(), 3u);
    EXPECT_EQ(segs[0].headerType, 2);
    EXPECT_EQ(segs[1].headerType, 2);
    // With its two trailer blocks used up, the third segment has none. It therefore falls back
    // from type 2 to type 1, which has the same header length.
    EXPECT_EQ(segs[2].headerType, 1);
    EXPECT_EQ(segs[0].trailer.size(), 300u);
    EXPECT_EQ(segs[1].trailer.size(), 300u);
    EXPECT_TRUE(segs[2].trailer.empty());
    EXPECT_EQ(sink.Image(), original);
    // Trailer chunks: SeqNum 0, more 0, trailer flag 1; last chunks of
    // type 2 wait four times, of type 1 twice.
    const SentChunk& t1 = link.sent[0];
    EXPECT_EQ(t1.body[3], 1);
    EXPECT_EQ(t1.timeout, 300);
    // 4 * 300 for the last chunk of a type 2 segment, against 2 * 300 for the type 1 segment at
    // the end.
    EXPECT_EQ(link.sent[832].timeout, 1200);
    EXPECT_EQ(link.sent.back().timeout, 600);
    EXPECT_EQ(req.cmdLen, 5000);
}

TEST_F(StreamTest, TwoSegmentImagesOfTheTrailerClasses) {
    struct Case {
        const char* name;
        uint32_t vcid;
        int32_t region;
        // With a region of 300 this byte plus 2 is the length of the first block: 0x46 gives 72
        // and leaves 228. 0xFE + 2 is 256, which is 0 in a byte, so segment 1 has no trailer and
        // segment 2 takes all 300. Regions of 512 and 513 are split into two blocks of 256
        // whatever the byte is.
        int lengthByte;  // at M + 1, -1: random
        size_t wantT1, wantT2;
        int type1, type2;
        bool imageWhole;  // false: the odd last byte is not sent
    };
    const Case cases[] = {
        {"6030 R=512", 0x6030, 512, -1, 256, 256, 2, 2, true},
        {"6030 R=513", 0x6030, 513, -1, 256, 256, 2, 2, false},
        {"6030 R=300 0x46", 0x6030, 300, 0x46, 72, 228, 2, 2, true},
        {"6030 R=300 0xFE", 0x6030, 300, 0xFE, 0, 300, 1, 2, true},
        {"cd40 R=512", 0xCD40, 512, -1, 256, 256, 4, 4, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int32_t mainLen = 0xE0000;
        std::vector<uint8_t> image = LargeImage(mainLen, c.region, 6);
        if (c.lengthByte >= 0) image[static_cast<size_t>(mainLen) + 1] = static_cast<uint8_t>(c.lengthByte);
        std::vector<uint8_t> original = image;
        sim::FirmwareSink sink(static_cast<uint16_t>(c.vcid));
        FakeLink link(sink);
        CmdReq req = Request(c.vcid, image);
        ASSERT_EQ(Upload(req, link), 0) << ErrMsg;
        EXPECT_EQ(sink.Violations(), std::vector<std::string>{});
        const auto segs = sink.Segments();
        ASSERT_EQ(segs.size(), 2u);
        EXPECT_EQ(segs[0].data.size(), static_cast<size_t>(kSeg));
        // The main part is 0xE0000 bytes, so 0x10000 remain after the first 0xD0000.
        EXPECT_EQ(segs[1].data.size(), 65536u);
        EXPECT_EQ(segs[0].trailer.size(), c.wantT1);
        EXPECT_EQ(segs[1].trailer.size(), c.wantT2);
        EXPECT_EQ(segs[0].headerType, c.type1);
        EXPECT_EQ(segs[1].headerType, c.type2);
        // A region of 513 gives two blocks of 256, and the byte left over does not reach the sink.
        if (!c.imageWhole) original.pop_back();
        EXPECT_EQ(sink.Image(), original);
    }
}

TEST_F(StreamTest, OneSegmentWithATrailer) {
    struct Case {
        uint32_t vcid;
        size_t size;
        int type;
        size_t trailer;
        int32_t lastTimeout;
    };
    // 65,792 is 65,536 + 256 and 5,000 is 4,096 + 904. The second case waits 4 * 300 for its last
    // chunk because it is of type 2.
    const Case cases[] = {{0xCD45, 65'792, 4, 256, 600}, {0x6031, 5'000, 2, 904, 1200}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.vcid);
        std::vector<uint8_t> image = RandomImage(c.size, 7);
        const std::vector<uint8_t> original = image;
        sim::FirmwareSink sink(static_cast<uint16_t>(c.vcid));
        FakeLink link(sink);
        CmdReq req = Request(c.vcid, image);
        ASSERT_EQ(Upload(req, link), 0) << ErrMsg;
        EXPECT_EQ(sink.Violations(), std::vector<std::string>{});
        ASSERT_EQ(sink.Segments().size(), 1u);
        EXPECT_EQ(sink.Segments()[0].headerType, c.type);
        EXPECT_EQ(sink.Segments()[0].trailer.size(), c.trailer);
        EXPECT_EQ(sink.Image(), original);
        // The trailer chunk, then the data from SeqNum 0 again.
        EXPECT_EQ(link.sent[0].body[3], 1);
        EXPECT_EQ(Seq(link.sent[0].body), 0);
        EXPECT_EQ(Seq(link.sent[1].body), 0);
        EXPECT_EQ(link.sent[1].body[3], 0);
        EXPECT_EQ(link.sent.back().timeout, c.lastTimeout);
        // The trailer is cut off the length even when there is just one segment, so 5,000 becomes
        // 4,096.
        EXPECT_EQ(req.cmdLen, static_cast<int32_t>(c.size - c.trailer));
    }
}

TEST_F(StreamTest, RejectedTrailerChunkSendsNoData) {
    std::vector<uint8_t> image = RandomImage(65'792, 8);
    sim::FirmwareSink sink(0xCD45);
    sink.RejectChunk(0);
    FakeLink link(sink);
    CmdReq req = Request(0xCD45, image);
    EXPECT_EQ(Upload(req, link), kErrFirmChunk);
    // The messages for trailer and data chunks spell "Invalid" with a capital, the one for a last
    // chunk with a small letter. The comparison is exact, so the tests tell the two ways out
    // apart.
    EXPECT_STREQ(ErrMsg, "Firm Size or SeqNum is Invalid");
    EXPECT_EQ(ErrCode, kErrFirmChunk);
    EXPECT_EQ(link.sent.size(), 1u);
    EXPECT_EQ(link.stops, 1);
    EXPECT_EQ(SockStarted, 0);
    // No last chunk was answered, so the length is still the capacity.
    EXPECT_EQ(req.respLen, kCapacity);
}

TEST_F(StreamTest, RejectedDataChunkStopsTheUpload) {
    std::vector<uint8_t> image = RandomImage(10'000, 9);
    sim::FirmwareSink sink(kPlainVcid);
    // 10,000 bytes make 10 chunks, so number 5, counted from 0, is a data chunk in the middle and
    // six chunks have gone out when the upload stops.
    sink.RejectChunk(5, 0x07);
    FakeLink link(sink);
    CmdReq req = Request(kPlainVcid, image);
    EXPECT_EQ(Upload(req, link), kErrFirmChunk);
    EXPECT_STREQ(ErrMsg, "Firm Size or SeqNum is Invalid");
    EXPECT_EQ(link.sent.size(), 6u);
    // The device's status stays readable in the caller's buffer, although the return code is the
    // library's own.
    EXPECT_EQ(resp_[0], 0x07);
    EXPECT_EQ(req.respLen, kCapacity);
}

TEST_F(StreamTest, RejectedLastChunkKeepsItsAnswerLength) {
    std::vector<uint8_t> image = RandomImage(2500, 10);
    sim::FirmwareSink sink(kPlainVcid);
    sink.RejectLast();
    FakeLink link(sink);
    link.extraAnswerBytes = 3;
    CmdReq req = Request(kPlainVcid, image);
    EXPECT_EQ(Upload(req, link), kErrFirmChunk);
    EXPECT_STREQ(ErrMsg, "Firm Size or SeqNum is invalid");
    // 4 + 3 bytes. A rejected last chunk still sets the answer length, unlike a rejected data or
    // trailer chunk, which leaves the capacity there.
    EXPECT_EQ(req.respLen, 7);
    EXPECT_EQ(link.sent.size(), 3u);
    EXPECT_EQ(link.stops, 1);
    EXPECT_EQ(SockStarted, 0);
}

TEST_F(StreamTest, RejectedLastChunkOfSegmentOneSendsNoSecondSegment) {
    std::vector<uint8_t> image = RandomImage(static_cast<size_t>(kSeg) + 3000, 11);
    const std::vector<uint8_t> original = image;
    sim::FirmwareSink sink(kPlainVcid);
    sink.RejectLast(1);
    FakeLink link(sink);
    CmdReq req = Request(kPlainVcid, image);
    EXPECT_EQ(Upload(req, link), kErrFirmChunk);
    EXPECT_STREQ(ErrMsg, "Firm Size or SeqNum is invalid");
    EXPECT_EQ(link.sent.size(), 832u);
    // Already cut to the first segment, while the buffer itself is untouched: segment 2 is moved
    // to the front only after segment 1 has been accepted.
    EXPECT_EQ(req.cmdLen, kSeg);
    EXPECT_EQ(image, original);  // nothing moved
}

TEST_F(StreamTest, FailureInSegmentTwoLeavesItAtTheFrontOfTheBuffer) {
    std::vector<uint8_t> image = RandomImage(static_cast<size_t>(kSeg) + 3000, 12);
    const std::vector<uint8_t> original = image;
    sim::FirmwareSink sink(kPlainVcid);
    FakeLink link(sink);
    // Segment 1 uses indexes 0 to 831, so 832 is the first chunk of segment 2 and 833 the second
    // of its three.
    link.failAt[833] = kErrNoResponse;  // the second chunk of segment 2
    CmdReq req = Request(kPlainVcid, image);
    EXPECT_EQ(Upload(req, link), kErrNoResponse);
    EXPECT_EQ(link.sent.size(), 834u);
    EXPECT_EQ(req.cmdLen, 3000);
    EXPECT_EQ(req.respLen, kCapacity);  // set back before segment 2
    EXPECT_TRUE(std::equal(image.begin(), image.begin() + 3000, original.begin() + kSeg));
    EXPECT_EQ(link.starts, 2);
    // The failing segment is stopped as well, so starts and stops stay paired.
    EXPECT_EQ(link.stops, 2);
    EXPECT_EQ(SockStarted, 0);
}

TEST_F(StreamTest, ExchangeFailuresEndTheSegmentWithTheirCode) {
    // At the trailer chunk, a data chunk and the last chunk.
    for (size_t at : {0u, 1u, 4u}) {
        SCOPED_TRACE(at);
        // The previous round left its failure in the error globals, which would make the ErrCode
        // check below pass by itself.
        SetUp();
        std::vector<uint8_t> image = RandomImage(5'000, 13);  // 0x6031: trailer, 3 data chunks, last
        sim::FirmwareSink sink(0x6031);
        FakeLink link(sink);
        link.failAt[at] = 90046;
        CmdReq req = Request(0x6031, image);
        EXPECT_EQ(Upload(req, link), 90046);
        EXPECT_EQ(ErrCode, 90046);
        EXPECT_EQ(link.sent.size(), at + 1);
        EXPECT_EQ(link.stops, 1);
        // Holds for the last chunk too: an exchange that fails brings no answer, so there is no
        // length to store.
        EXPECT_EQ(req.respLen, kCapacity);
        EXPECT_EQ(SockStarted, 0);
    }
}

TEST_F(StreamTest, RefusedBeforeAnythingIsSent) {
    struct Case {
        const char* name;
        uint32_t vcid;
        int32_t size;
        const char* msg;
    };
    const Case cases[] = {
        {"empty", kPlainVcid, 0, "Invalid Firmware Size, 0"},
        {"negative", kPlainVcid, -7, "Invalid Firmware Size, -7"},
        // 6,144 bytes of class 0xCD40 carry a trailer of 2,048 bytes: longer
        // than a chunk can carry.
        {"trailer of 2048", 0xCD40, 6'144, "Invalid Firmware Size, 2048"},
        {"trailer of 1025", 0x6030, 4'096 + 1'025, "Invalid Firmware Size, 1025"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        // At least one byte, so that data() points at something for size 0 and a negative size
        // does not turn into a huge vector. The size under test is put into cmdLen afterwards.
        std::vector<uint8_t> image = RandomImage(static_cast<size_t>(std::max(c.size, 1)), 14);
        sim::FirmwareSink sink(static_cast<uint16_t>(c.vcid));
        FakeLink link(sink);
        CmdReq req = Request(c.vcid, image);
        req.cmdLen = c.size;
        EXPECT_EQ(Upload(req, link), kErrFirmSize);
        EXPECT_EQ(ErrCode, kErrFirmSize);
        EXPECT_STREQ(ErrMsg, c.msg);
        EXPECT_TRUE(link.sent.empty());
        // The refusal comes from the plan, before the link is started, so there is nothing to stop
        // either.
        EXPECT_EQ(link.starts, 0);
    }
}

TEST_F(StreamTest, TrailerBlocksOutsideTheImageAreRefusedUpFront) {
    // A trailer region of 10 bytes whose length byte names a first block of
    // 0x7F + 2 = 129 bytes: it would be read from beyond the image.
    std::vector<uint8_t> image = LargeImage(0xE0000, 10, 15);
    image[0xE0000 + 1] = 0x7F;
    sim::FirmwareSink sink(0x6030);
    FakeLink link(sink);
    CmdReq req = Request(0x6030, image);
    EXPECT_EQ(Upload(req, link), kErrFirmSize);
    EXPECT_STREQ(ErrMsg, "Invalid Firmware Size, 129");
    EXPECT_TRUE(link.sent.empty());
    // The 10 bytes of the trailer region are already off the length when the refusal is returned.
    EXPECT_EQ(req.cmdLen, 0xE0000);
}

TEST_F(StreamTest, CancelIsSeenOnlyBeforeDataChunks) {
    // Cancelled while chunk `during` is exchanged (the exchange itself still
    // succeeds): the upload stops before the next data chunk, or not at all
    // when only the last chunk is left.
    struct Case {
        const char* name;
        uint32_t vcid;
        size_t size;
        size_t during;
        int want;
        size_t sent;
    };
    // 5,000 plain bytes make chunks 0 to 4. A cancel during chunk 1 stops the upload with 2 sent,
    // but during chunk 3 only the last chunk is left, so it still goes out and the upload returns
    // 0. With class 0x6031 a cancel during the trailer chunk is seen before the first data chunk.
    const Case cases[] = {
        {"after the trailer chunk", 0x6031, 5'000, 0, kErrCancelled, 1},
        {"after a data chunk", kPlainVcid, 5'000, 1, kErrCancelled, 2},
        {"after the last data chunk", kPlainVcid, 5'000, 3, 0, 5},
        {"one-chunk segment", kPlainVcid, 800, 0, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        // Planted so that the checks at the end can tell an untouched error state from a cleared
        // one.
        SetErr(4242, "earlier failure");
        std::vector<uint8_t> image = RandomImage(c.size, 16);
        sim::FirmwareSink sink(static_cast<uint16_t>(c.vcid));
        FakeLink link(sink);
        link.cancelDuring[c.during] = true;
        CmdReq req = Request(c.vcid, image);
        EXPECT_EQ(Upload(req, link), c.want);
        EXPECT_EQ(link.sent.size(), c.sent);
        EXPECT_EQ(link.stops, 1);
        // A cancel between chunks leaves the error state alone.
        EXPECT_EQ(ErrCode, 4242);
        EXPECT_STREQ(ErrMsg, "earlier failure");
    }
}

TEST_F(StreamTest, ACancelBeforeTheUploadHasNoEffect) {
    // Clears the flag before the upload starts. A stale value must not stop it, so all 5 chunks
    // are expected to go out.
    ContinueFlag = 0;
    std::vector<uint8_t> image = RandomImage(5'000, 17);
    sim::FirmwareSink sink(kPlainVcid);
    FakeLink link(sink);
    CmdReq req = Request(kPlainVcid, image);
    EXPECT_EQ(Upload(req, link), 0);
    EXPECT_EQ(link.sent.size(), 5u);
}

TEST_F(StreamTest, SocketStartFailureSendsNothing) {
    std::vector<uint8_t> image = RandomImage(5'000, 18);
    sim::FirmwareSink sink(kPlainVcid);
    FakeLink link(sink);
    link.startFails = 10091;
    CmdReq req = Request(kPlainVcid, image);
    EXPECT_EQ(Upload(req, link), 10091);
    EXPECT_STREQ(ErrMsg, "Winsock Init, 10091");
    EXPECT_TRUE(link.sent.empty());
    // A start that failed is not followed by a stop, so the two counts match only for starts that
    // worked.
    EXPECT_EQ(link.stops, 0);
}

TEST_F(StreamTest, SerialLinksHoldNothingAndScaleTimeoutsSigned) {
    std::vector<uint8_t> image = RandomImage(2'000, 19);
    sim::FirmwareSink sink(kPlainVcid);
    FakeLink link(sink, /*holdsSockets=*/false, /*unsignedWait=*/false);
    CmdReq req = Request(kPlainVcid, image);
    // Doubled, this is 0xA0000000. That would fit an unsigned wait but is above INT32_MAX, so a
    // signed link gets the cap instead of a negative number.
    req.timeout = 0x50000000;
    // Set to 0 so that the loop below shows a link without sockets leaving the count alone during
    // each chunk, where a socket link shows 1.
    SockStarted = 0;
    ASSERT_EQ(Upload(req, link), 0);
    for (const SentChunk& c : link.sent) EXPECT_EQ(c.sockStarted, 0);
    EXPECT_EQ(link.sent.back().timeout, INT32_MAX);
}

TEST(ScaleFirmTimeout, SaturatesInTheExchangesRange) {
    struct Case {
        int32_t t;
        int factor;
        // Selects how the 32 bits are read. If true, -1 means 0xFFFFFFFF and is the longest wait;
        // if false, it is an ordinary negative number.
        bool unsignedWait;
        int32_t want;
    };
    // 0x40000000 * 4 is 0x100000000, one more than 32 bits can hold, so the unsigned result stops
    // at 0xFFFFFFFF, which is -1 as int32_t. The signed one stops at INT32_MAX. At the other end
    // INT32_MIN * 4 stays at INT32_MIN.
    const Case cases[] = {
        {300, 2, true, 600},
        {300, 4, false, 1200},
        {0, 4, true, 0},
        {0x40000000, 4, true, -1},  // capped at 0xFFFFFFFF ms
        {0x40000000, 4, false, INT32_MAX},
        {-1, 2, true, -1},           // already the longest wait
        {-0x7FFFFFFF, 2, true, -1},  // 0x80000001 doubled: capped, not wrapped to 2
        {-5, 2, false, -10},
        {INT32_MIN, 4, false, INT32_MIN},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ScaleFirmTimeout(c.t, c.factor, c.unsignedWait), c.want) << c.t << " x" << c.factor;
    }
}

struct HostCalls {
    std::vector<FirmUpProgress> calls;
    static void DEVCMD_CALL Record(const FirmUpProgress* p, void* ctx) {
        static_cast<HostCalls*>(ctx)->calls.push_back(*p);
    }
};

TEST_F(StreamTest, ProgressReportsEveryAcceptedChunk) {
    HostCalls rec;
    FirmUpProgressSetup(&HostCalls::Record, &rec);
    std::vector<uint8_t> image = LargeImage(0xE0000, 512, 20);
    sim::FirmwareSink sink(0x6030);
    FakeLink link(sink);
    CmdReq req = Request(0x6030, image);
    const int rc = Upload(req, link);
    FirmUpProgressSetup(nullptr, nullptr);
    ASSERT_EQ(rc, 0);
    ASSERT_EQ(rec.calls.size(), link.sent.size());
    // The first report follows the trailer chunk: its 256 bytes alone.
    const FirmUpProgress& first = rec.calls.front();
    EXPECT_EQ(first.segment, 1);
    EXPECT_EQ(first.segments, 2);
    EXPECT_EQ(first.bytesDone, 256);
    const FirmUpProgress& last = rec.calls.back();
    EXPECT_EQ(last.chunk, last.chunks);
    EXPECT_EQ(last.segment, 2);
    EXPECT_EQ(last.bytesTotal, 0xE0000 + 512);
    EXPECT_EQ(last.bytesDone, last.bytesTotal);
    for (size_t i = 1; i < rec.calls.size(); ++i) {
        ASSERT_GT(rec.calls[i].bytesDone, rec.calls[i - 1].bytesDone);
    }
}

TEST_F(StreamTest, TheHostCallbackCountsTrailerChunksInThePlan) {
    HostCalls host;
    FirmUpProgressSetup(&HostCalls::Record, &host);
    std::vector<uint8_t> image = LargeImage(0xE0000, 512, 20);
    sim::FirmwareSink sink(0x6030);
    FakeLink link(sink);
    CmdReq req = Request(0x6030, image);
    const int rc = Upload(req, link);
    // Cleared before the ASSERTs for the same reason as the observer: host is a local.
    FirmUpProgressSetup(nullptr, nullptr);
    ASSERT_EQ(rc, 0);
    // Two segments, each after its trailer chunk: every exchange is reported,
    // and the plan's count was right from the first report on.
    ASSERT_EQ(host.calls.size(), link.sent.size());
    for (size_t k = 0; k < host.calls.size(); ++k) {
        // chunk counts from 1 and runs on across the segments. The total here is 833 + 65 = 898,
        // with one trailer chunk in each segment.
        EXPECT_EQ(host.calls[k].chunk, static_cast<int32_t>(k + 1));
        EXPECT_EQ(host.calls[k].chunks, static_cast<int32_t>(link.sent.size()));
        EXPECT_EQ(host.calls[k].bytesTotal, 0xE0000 + 512);
    }
    EXPECT_EQ(host.calls.back().bytesDone, 0xE0000 + 512);
    EXPECT_EQ(host.calls.back().segment, 2);
}

TEST_F(StreamTest, ACallbackSetDuringAnUploadServesTheNextOne) {
    HostCalls first;
    HostCalls second;
    // The first callback has another thread set the second one while the
    // upload runs. (A function of the callback's convention, DEVCMD_CALL,
    // rather than a lambda, whose pointer has the compiler's default one.)
    struct Switch {
        HostCalls* first;
        HostCalls* second;
        static void DEVCMD_CALL Record(const FirmUpProgress* p, void* ctx) {
            auto* s = static_cast<Switch*>(ctx);
            s->first->calls.push_back(*p);
            if (p->chunk == 2) {
                std::thread([s] { FirmUpProgressSetup(&HostCalls::Record, s->second); }).join();
            }
        }
    } sw{&first, &second};
    FirmUpProgressSetup(&Switch::Record, &sw);
    std::vector<uint8_t> image = RandomImage(6000, 3);
    sim::FirmwareSink sink(0xCD20);
    FakeLink link(sink);
    CmdReq req = Request(0xCD20, image);
    ASSERT_EQ(Upload(req, link), 0);
    EXPECT_EQ(first.calls.size(), 6u);
    EXPECT_TRUE(second.calls.empty());
    std::vector<uint8_t> again = RandomImage(3000, 4);
    sink.Reset();
    CmdReq req2 = Request(0xCD20, again);
    ASSERT_EQ(Upload(req2, link), 0);
    FirmUpProgressSetup(nullptr, nullptr);
    EXPECT_EQ(first.calls.size(), 6u);
    EXPECT_EQ(second.calls.size(), 3u);
}

}  // namespace
}  // namespace devcmd
