// The simulated firmware sink on hand-built chunk bodies: what it accepts,
// what it refuses and why, resends, scripting, and the stored image.
#include "sim/firmware_sink.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace devcmd::sim {
namespace {

// Builds chunk bodies byte by byte, without the library's header code.
struct Chunk {
    int headerLen = 8;
    uint16_t seq = 0;
    uint8_t b2 = 0, b3 = 0;  // more flag / trailer flag bytes as laid out
    uint32_t length = 1024;
    int32_t segment = 0;
    uint32_t crc = 0;
    std::vector<uint8_t> data;
    uint8_t fill = 0xFF;

    std::vector<uint8_t> Body() const {
        std::vector<uint8_t> b(static_cast<size_t>(headerLen) + 1024, fill);
        b[0] = static_cast<uint8_t>(seq);
        b[1] = static_cast<uint8_t>(seq >> 8);
        b[2] = b2;
        b[3] = b3;
        for (int i = 0; i < 4; ++i) b[4 + i] = static_cast<uint8_t>(length >> (8 * i));
        if (headerLen == 16) {
            for (int i = 0; i < 4; ++i)
                b[8 + i] = static_cast<uint8_t>(static_cast<uint32_t>(segment) >> (8 * i));
            for (int i = 0; i < 4; ++i) b[12 + i] = static_cast<uint8_t>(crc >> (8 * i));
        }
        std::copy(data.begin(), data.end(), b.begin() + headerLen);
        return b;
    }
};

std::vector<uint8_t> Bytes(size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7);
    return v;
}

Chunk Data(int hl, uint16_t seq, const std::vector<uint8_t>& d, int32_t seg = 1) {
    Chunk c;
    c.headerLen = hl;
    c.seq = seq;
    c.b2 = 1;
    c.length = 1024;
    c.segment = seg;
    c.data = d;
    return c;
}

Chunk Last(int hl, uint16_t seq, const std::vector<uint8_t>& d, uint32_t crc = 0, int32_t seg = 1) {
    Chunk c;
    c.headerLen = hl;
    c.seq = seq;
    c.length = static_cast<uint32_t>(d.size());
    c.segment = seg;
    c.crc = crc;
    c.data = d;
    return c;
}

uint8_t Status(const std::vector<uint8_t>& answer) {
    return answer.at(0);
}

TEST(FirmwareSink, TakesAType0StreamAndAnswersEachChunk) {
    FirmwareSink sink(0x1234);
    const auto a = Bytes(1024, 1), b = Bytes(300, 2);
    const auto r1 = sink.Take(Data(8, 0, a).Body());
    ASSERT_EQ(r1.size(), 4u);
    EXPECT_EQ(Status(r1), 0);
    EXPECT_EQ(Status(sink.Take(Last(8, 1, b).Body())), 0);
    EXPECT_TRUE(sink.Violations().empty());
    EXPECT_TRUE(sink.Complete());
    std::vector<uint8_t> want = a;
    want.insert(want.end(), b.begin(), b.end());
    EXPECT_EQ(sink.Image(), want);
    ASSERT_EQ(sink.Segments().size(), 1u);
    EXPECT_EQ(sink.Segments()[0].headerType, 0);
    EXPECT_EQ(sink.Segments()[0].crc, FirmwareSink::Crc32(want));
}

TEST(FirmwareSink, ChecksTheCrcOfType1Segments) {
    const auto a = Bytes(1024, 3), b = Bytes(10, 4);
    std::vector<uint8_t> seg = a;
    seg.insert(seg.end(), b.begin(), b.end());
    const uint32_t crc = FirmwareSink::Crc32(seg);
    {
        FirmwareSink sink(0x1234);
        sink.Take(Data(16, 0, a).Body());
        EXPECT_EQ(Status(sink.Take(Last(16, 1, b, crc).Body())), 0);
        EXPECT_TRUE(sink.Complete());
        EXPECT_EQ(sink.Segments()[0].headerType, 1);
        EXPECT_EQ(sink.Segments()[0].number, 1);
    }
    {
        FirmwareSink sink(0x1234);
        sink.Take(Data(16, 0, a).Body());
        EXPECT_EQ(Status(sink.Take(Last(16, 1, b, crc ^ 1).Body())), 0x01);
        EXPECT_FALSE(sink.Complete());
        ASSERT_EQ(sink.Violations().size(), 1u);
        EXPECT_NE(sink.Violations()[0].find("CRC"), std::string::npos) << sink.Violations()[0];
    }
    EXPECT_EQ(FirmwareSink::Crc32(std::vector<uint8_t>{'1', '2', '3', '4', '5', '6', '7', '8', '9'}),
              0xCBF43926u);
}

TEST(FirmwareSink, RefusesChunksThatBreakTheFormat) {
    const auto a = Bytes(1024, 5), b = Bytes(100, 6);
    struct Case {
        const char* name;
        uint16_t vcid;
        std::vector<std::vector<uint8_t>> before;  // accepted first
        std::vector<uint8_t> bad;
        const char* why;
    };
    Chunk wrongSeq = Data(8, 1, a);
    Chunk shortData = Data(8, 0, a);
    shortData.length = 1000;
    Chunk badFill = Last(8, 0, b);
    badFill.fill = 0x00;
    Chunk moreTwo = Data(8, 0, a);
    moreTwo.b2 = 2;
    Chunk highMore = Data(8, 0, a);
    highMore.b3 = 1;  // class 0x1234 has no trailer flag: a more flag of 0x101
    Chunk trailer = Last(8, 0, b);
    trailer.b3 = 1;
    trailer.fill = 0x00;
    Chunk trailerBadFill = trailer;
    trailerBadFill.fill = 0xFF;
    Chunk wrongSegment = Data(16, 0, a, 2);
    Chunk lengthZero = Last(8, 0, {});
    lengthZero.length = 0;
    Chunk dataCrc = Data(16, 0, a);
    dataCrc.crc = 5;
    const Case cases[] = {
        {"SeqNum gap", 0x1234, {}, wrongSeq.Body(), "SeqNum 1, expected 0"},
        {"data chunk of 1000", 0x1234, {}, shortData.Body(), "data chunk length 1000"},
        {"last chunk filled with 0x00", 0x1234, {}, badFill.Body(), "0xFF"},
        {"more flag 2", 0x1234, {}, moreTwo.Body(), "more flag 2"},
        {"more flag high byte", 0x1234, {}, highMore.Body(), "more flag 257"},
        {"trailer filled with 0xFF", 0xCD40, {}, trailerBadFill.Body(), "0x00"},
        {"segment number", 0x1234, {}, wrongSegment.Body(), "segment number 2, expected 1"},
        {"body of 1000 bytes", 0x1234, {}, std::vector<uint8_t>(1000, 0), "1000 bytes"},
        {"last chunk of length 0", 0x1234, {}, lengthZero.Body(), "last chunk length 0"},
        {"CRC in a data chunk", 0x1234, {}, dataCrc.Body(), "CRC in a data chunk"},
        {"header length changes",
         0x1234,
         {Data(8, 0, a).Body()},
         Data(16, 1, a).Body(),
         "header of 16 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FirmwareSink sink(c.vcid);
        for (const auto& body : c.before) ASSERT_EQ(Status(sink.Take(body)), 0);
        EXPECT_EQ(Status(sink.Take(c.bad)), 0x01);
        ASSERT_EQ(sink.Violations().size(), 1u);
        EXPECT_NE(sink.Violations()[0].find(c.why), std::string::npos) << sink.Violations()[0];
        EXPECT_EQ(sink.Rejected(), 1u);
    }
}

TEST(FirmwareSink, ARefusedChunkChangesNothing) {
    FirmwareSink sink(0x1234);
    const auto a = Bytes(1024, 7), b = Bytes(5, 8);
    EXPECT_EQ(Status(sink.Take(Data(8, 0, a).Body())), 0);
    EXPECT_EQ(Status(sink.Take(Data(8, 2, a).Body())), 0x01);  // a gap
    EXPECT_EQ(Status(sink.Take(Last(8, 1, b).Body())), 0);
    std::vector<uint8_t> want = a;
    want.insert(want.end(), b.begin(), b.end());
    EXPECT_EQ(sink.Image(), want);
}

TEST(FirmwareSink, AResendIsAnsweredAgainAndStoredOnce) {
    FirmwareSink sink(0x1234);
    sink.RejectChunk(1, 0x33);
    const auto a = Bytes(1024, 9), b = Bytes(1024, 10);
    const auto first = Data(8, 0, a).Body();
    EXPECT_EQ(Status(sink.Take(first)), 0);
    EXPECT_EQ(Status(sink.Take(first)), 0);
    EXPECT_EQ(sink.Resends(), 1u);
    // The rejected chunk keeps its rejection when it is sent again.
    const auto second = Data(8, 1, b).Body();
    EXPECT_EQ(Status(sink.Take(second)), 0x33);
    EXPECT_EQ(Status(sink.Take(second)), 0x33);
    EXPECT_EQ(sink.Resends(), 2u);
    EXPECT_EQ(sink.ChunksTaken(), 2u);
    EXPECT_EQ(sink.Rejected(), 1u);
    EXPECT_EQ(sink.Image(), a);
    EXPECT_TRUE(sink.Violations().empty());
}

TEST(FirmwareSink, TrailerChunksOfBothLayouts) {
    const auto t = Bytes(256, 11), a = Bytes(700, 12);
    struct Case {
        uint16_t vcid;
        int hl;
        int type;
    };
    for (const Case c : {Case{0xCD40, 8, 4}, Case{0x6030, 16, 2}}) {
        SCOPED_TRACE(c.vcid);
        FirmwareSink sink(c.vcid);
        Chunk tr = Last(c.hl, 0, t, 0, 1);
        tr.b3 = 1;
        tr.fill = 0x00;
        EXPECT_EQ(Status(sink.Take(tr.Body())), 0);
        EXPECT_EQ(Status(sink.Take(Last(c.hl, 0, a, FirmwareSink::Crc32(a), 1).Body())), 0);
        EXPECT_TRUE(sink.Violations().empty()) << sink.Violations()[0];
        ASSERT_EQ(sink.Segments().size(), 1u);
        EXPECT_EQ(sink.Segments()[0].headerType, c.type);
        std::vector<uint8_t> want = a;
        want.insert(want.end(), t.begin(), t.end());
        EXPECT_EQ(sink.Image(), want);
    }
}

TEST(FirmwareSink, AShortSegmentEndsTheUploadAndTheNextChunkStartsAnother) {
    FirmwareSink sink(0x1234);
    const auto a = Bytes(10, 13), b = Bytes(20, 14);
    sink.Take(Last(8, 0, a).Body());
    sink.Take(Last(8, 0, b).Body());
    EXPECT_EQ(sink.Uploads(), 2u);
    EXPECT_EQ(sink.Image(), b);
    EXPECT_TRUE(sink.Violations().empty());
}

// A host that gave up an upload part-way starts the next one with segment
// 1: that chunk begins a new upload, whatever the open segment expected.
TEST(FirmwareSink, AChunkThatBeginsSegmentOneStartsANewUploadAfterAnInterruptedOne) {
    const auto a = Bytes(1024, 15), b = Bytes(40, 16);
    Chunk trailer8 = Last(8, 0, b);
    trailer8.b3 = 1;
    trailer8.fill = 0x00;
    Chunk trailer16 = Last(16, 0, b);
    trailer16.b3 = 1;
    trailer16.fill = 0x00;
    struct Case {
        const char* name;
        uint16_t vcid;
        std::vector<uint8_t> open;   // the interrupted upload's chunks
        std::vector<uint8_t> first;  // the new upload's first chunk
    };
    const Case cases[] = {
        {"8-byte headers", 0x1234, Data(8, 0, a).Body(), Data(8, 0, a).Body()},
        {"16-byte headers", 0x1234, Data(16, 0, a).Body(), Data(16, 0, b).Body()},
        {"8-byte trailer chunk", 0xCD40, Data(8, 0, a).Body(), trailer8.Body()},
        {"16-byte trailer chunk", 0x6030, Data(16, 0, a).Body(), trailer16.Body()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FirmwareSink sink(c.vcid);
        ASSERT_EQ(Status(sink.Take(c.open)), 0);
        ASSERT_EQ(Status(sink.Take(Data(c.open.size() - 1024, 1, a).Body())), 0);
        EXPECT_EQ(Status(sink.Take(c.first)), 0);
        EXPECT_EQ(sink.Uploads(), 2u);
        EXPECT_TRUE(sink.Violations().empty()) << sink.Violations()[0];
        EXPECT_TRUE(sink.TakeRefusals().empty());
    }
    // A chunk of segment 2 cannot begin an upload: still refused, and told.
    FirmwareSink sink(0x1234);
    ASSERT_EQ(Status(sink.Take(Data(16, 0, a).Body())), 0);
    EXPECT_EQ(Status(sink.Take(Data(16, 0, a, 2).Body())), 0x01);
    const std::vector<std::string> refusals = sink.TakeRefusals();
    ASSERT_EQ(refusals.size(), 1u);
    EXPECT_EQ(refusals[0], "chunk 1 (SeqNum 0) answered status 0x01: segment number 2, expected 1");
    EXPECT_TRUE(sink.TakeRefusals().empty());
}

TEST(FirmwareSink, ScriptedRejectionOfTheLastChunkOfOneSegment) {
    FirmwareSink sink(0x1234);
    sink.RejectLast(1, 0x44);
    const auto a = Bytes(1024, 15), b = Bytes(3, 16);
    EXPECT_EQ(Status(sink.Take(Data(8, 0, a).Body())), 0);
    EXPECT_EQ(Status(sink.Take(Last(8, 1, b).Body())), 0x44);
    EXPECT_FALSE(sink.Complete());
}

TEST(FirmwareSink, DelaysTheFirstAnswerOnly) {
    FirmwareSink sink(0x1234);
    sink.DelayLast(150);
    const auto body = Last(8, 0, Bytes(3, 17)).Body();
    const auto t0 = std::chrono::steady_clock::now();
    sink.Take(body);
    const auto t1 = std::chrono::steady_clock::now();
    sink.Take(body);
    const auto t2 = std::chrono::steady_clock::now();
    EXPECT_GE(t1 - t0, std::chrono::milliseconds(150));
    EXPECT_LT(t2 - t1, std::chrono::milliseconds(150));
}

TEST(FirmwareSink, StoresTheImageToAFile) {
    FirmwareSink sink(0x1234);
    const auto a = Bytes(1024, 18), b = Bytes(77, 19);
    sink.Take(Data(8, 0, a).Body());
    sink.Take(Last(8, 1, b).Body());
    const std::string path = testing::TempDir() + "sink_image_" + std::to_string(::getpid()) + ".bin";
    ASSERT_TRUE(sink.StoreImage(path));
    std::ifstream in(path, std::ios::binary);
    const std::vector<uint8_t> back((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::remove(path.c_str());
    EXPECT_EQ(back, sink.Image());
    EXPECT_FALSE(sink.StoreImage("/nonexistent-dir/x.bin"));
}

TEST(FirmwareSink, AnswersThroughTheDevice) {
    Device dev;
    FirmwareSink sink(0x1234);
    sink.Attach(dev);
    // A command frame around a one-chunk segment, built by hand.
    const auto body = Last(8, 0, Bytes(50, 20)).Body();
    const std::vector<uint8_t> frame = BuildFrame(0x1234, 0x01020304, body);
    auto reply = dev.Handle(frame);
    ASSERT_TRUE(reply.has_value());
    auto answer = ParseFrame(reply->frame);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->body.at(0), 0);
    EXPECT_TRUE(sink.Complete());
}

}  // namespace
}  // namespace devcmd::sim
