// The plan of an upload as data, on the images whose plans the layout rules
// spell out: segments with their numbers, header types, trailers, chunk
// counts and CRC-32s, and the refusals with the number their message shows.
#include "firmware/segment_plan.h"

#include <gtest/gtest.h>

#include <vector>

#include "core/errors.h"
#include "firmware/image.h"
#include "tests/support/test_images.h"

namespace devcmd {
namespace {

// Expected values for one segment. The loop in Table works out the remaining fields from these and
// from the segment's position, so a new case states just what the layout rules decide.
struct WantSegment {
    // In these cases -1 goes with an image sent as one segment without a trailer. A lone segment
    // that has a trailer is already number 1.
    int32_t number;
    int32_t size;
    int headerType;
    int32_t trailerLen;
    // Without a trailer this equals the image size, such as 2,500 for the first case.
    int64_t trailerOffset;
    // Counts the trailer chunk too: 5,000 bytes of class 0x6031 give 4,096 bytes in 4 data chunks
    // plus 1 chunk for the 904-byte trailer, so 5.
    int32_t chunks;
    int lastChunkFactor;
};

TEST(PlanFirmUpload, Table) {
    constexpr int32_t kSeg = 0xD0000;
    std::vector<uint8_t> shortRegion = LargeImage(0xE0000, 300, 3);
    // The second block takes what is left of the region: 300 - 72 = 228 bytes, starting at 0xE0000
    // + 72.
    shortRegion[0xE0000 + 1] = 0x46;  // first block 0x46 + 2 = 72 bytes
    struct Case {
        const char* name;
        uint32_t vcid;
        std::vector<uint8_t> image;
        std::vector<WantSegment> segments;
    };
    const Case cases[] = {
        {"no trailer class, 2500 bytes", 0x1234, RandomImage(2500, 1), {{-1, 2500, 0, 0, 2500, 3, 2}}},
        {"class 0xCD10", 0xCD1F, RandomImage(1024, 2), {{-1, 1024, 3, 0, 1024, 1, 2}}},
        {"small image with a trailer, 0xCD45",
         0xCD45,
         RandomImage(65'792, 4),
         {{1, 65'536, 4, 256, 65'536, 65, 2}}},
        {"small image with a trailer, 0x6031",
         0x6031,
         RandomImage(5'000, 5),
         {{1, 4'096, 2, 904, 4'096, 5, 4}}},
        {"large image, one segment",
         0xCD40,
         LargeImage(199'744, 256, 6),
         {{1, 199'744, 4, 256, 199'744, 197, 2}}},
        {"two segments, even region",
         0x6030,
         LargeImage(0xE0000, 512, 7),
         {{1, kSeg, 2, 256, 0xE0000, 833, 4}, {2, 0x10000, 2, 256, 0xE0000 + 256, 65, 4}}},
        {"two segments, short region",
         0x6030,
         shortRegion,
         {{1, kSeg, 2, 72, 0xE0000, 833, 4}, {2, 0x10000, 2, 228, 0xE0000 + 72, 65, 4}}},
        {"three segments, no trailer class",
         0xCD20,
         RandomImage(2 * kSeg + 10, 8),
         {{1, kSeg, 1, 0, 2 * kSeg + 10, 832, 2},
          {2, kSeg, 1, 0, 2 * kSeg + 10, 832, 2},
          {3, 10, 1, 0, 2 * kSeg + 10, 1, 2}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const FirmPlan p = PlanFirmUpload(c.vcid, c.image.data(), static_cast<int32_t>(c.image.size()));
        ASSERT_EQ(p.refusal, 0);
        // Has to stop the test on a mismatch, because the loop below indexes c.segments by the
        // plan's own count.
        ASSERT_EQ(p.segmentCount, static_cast<int>(c.segments.size()));
        int64_t chunks = 0, bytes = 0;
        for (int k = 1; k <= p.segmentCount; ++k) {
            SCOPED_TRACE(k);
            const WantSegment& w = c.segments[static_cast<size_t>(k - 1)];
            const FirmSegmentPlan s = p.Segment(k);
            EXPECT_EQ(s.index, k);
            EXPECT_EQ(s.number, w.number);
            // A segment before the last one is full, so segment 3 starts at 2 * 0xD0000.
            EXPECT_EQ(s.imageOffset, int64_t{k - 1} * kSeg);
            EXPECT_EQ(s.size, w.size);
            EXPECT_EQ(s.headerType, w.headerType);
            EXPECT_EQ(s.headerLength, FirmHeaderLength(w.headerType));
            EXPECT_EQ(s.trailerLen, w.trailerLen);
            EXPECT_EQ(s.trailerOffset, w.trailerOffset);
            EXPECT_EQ(s.chunks, w.chunks);
            EXPECT_EQ(s.lastChunkFactor, w.lastChunkFactor);
            // The CRC covers the segment's data alone; its trailer bytes stay out of it.
            EXPECT_EQ(s.crc, CalcCRC32(c.image.data() + s.imageOffset, s.size));
            // Types 1 and 2 have the 16-byte header with room for a CRC. The plan computes the
            // value for the other types as well but marks it as not sent.
            EXPECT_EQ(s.crcSent, w.headerType == 1 || w.headerType == 2);
            // A chunk has the same length however little data it carries, since a short one is
            // filled up to 1,024 bytes.
            EXPECT_EQ(s.chunkLen, s.headerLength + 1024);
            EXPECT_EQ(s.frameLen, 30 + s.chunkLen);
            chunks += s.chunks;
            bytes += s.size + s.trailerLen;
        }
        EXPECT_EQ(p.totalChunks, chunks);
        EXPECT_EQ(p.totalBytes, bytes);
        // Zero for these images, whose segments and trailers use up the whole buffer. An odd
        // trailer region would leave one byte over.
        EXPECT_EQ(p.unsentBytes, static_cast<int64_t>(c.image.size()) - bytes);
    }
}

TEST(PlanFirmUpload, RefusesBeforeAnySegmentWithTheNumberItsMessageShows) {
    const std::vector<uint8_t> none;
    // A trailer block longer than its chunk can carry: M = 199,744, R = 2,000.
    const std::vector<uint8_t> longTrailer = LargeImage(199'744, 2'000, 9);
    struct Case {
        const char* name;
        uint32_t vcid;
        const std::vector<uint8_t>& image;
        // Kept apart from the vector so that a case can pass a size no vector can have, such as
        // -5.
        int32_t size;
        int32_t wantValue;
    };
    const Case cases[] = {
        {"empty image", 0xCD20, none, 0, 0},
        {"negative size", 0xCD20, none, -5, -5},
        {"trailer block of 2000 bytes", 0xCD40, longTrailer, static_cast<int32_t>(longTrailer.size()), 2'000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const FirmPlan p = PlanFirmUpload(c.vcid, c.image.data(), c.size);
        EXPECT_EQ(p.refusal, kErrFirmSize);
        EXPECT_EQ(p.refusalValue, c.wantValue);
        EXPECT_EQ(p.segmentCount, 0);
        EXPECT_EQ(p.totalChunks, 0);
    }
}

TEST(PlanFirmSegment, RefusesASizeOutsideASegmentAndATrailerLongerThanItsChunk) {
    const std::vector<uint8_t> data = RandomImage(2'000, 10);
    EXPECT_EQ(PlanFirmSegment(0x1234, data.data(), 0, -1, 0).refusalValue, 0);
    // The buffer holds just 2,000 bytes, so the size has to be refused before a CRC is taken over
    // it.
    EXPECT_EQ(PlanFirmSegment(0x1234, data.data(), 0xD0001, 1, 0).refusalValue, 0xD0001);
    const FirmSegmentPlan t = PlanFirmSegment(0x6030, data.data(), 1'000, 1, 1'025);
    EXPECT_EQ(t.refusal, kErrFirmSize);
    EXPECT_EQ(t.refusalValue, 1'025);
    // 1,024 is the longest trailer one chunk can carry, and one byte more was refused above. The
    // plan then has 2 chunks, one for the trailer and one for the 1,000 data bytes.
    const FirmSegmentPlan ok = PlanFirmSegment(0x6030, data.data(), 1'000, 1, 1'024);
    EXPECT_EQ(ok.refusal, 0);
    EXPECT_EQ(ok.chunks, 2);
    EXPECT_EQ(ok.crc, CalcCRC32(data.data(), 1'000));
}

}  // namespace
}  // namespace devcmd
