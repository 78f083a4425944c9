// The image split, the trailer checks, the header choice and layouts, and
// the CRC-32, as tables.
#include "firmware/image.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

namespace devcmd {
namespace {

// Pins exact results for hand-picked inputs to the functions that turn a firmware image into
// chunks. MakeImage turns a split row into bytes, planting the fields the split reads, and
// SplitFirmImage must return the main length M and store two trailer lengths. The same kind of
// numbers then serve as input to CheckFirmTrailers, so a changed split rule can affect both
// tables. Header choice and header bytes have tables of their own, and the CRC is compared with a
// slow bitwise version. The tests share no state, and each row builds its own buffers.
struct SplitCase {
    const char* name;
    uint32_t vcid;
    int32_t size;
    int byte0;          // -1: leave 0x11
    int32_t mainField;  // H in bytes 32..34; -1: leave zero
    int lengthByteAt1;  // byte at M + 1; -1: leave 0x11
    int32_t wantMain;
    int32_t wantT1;
    int32_t wantT2;
};

// Fills the image with 0x11 so that bytes a row does not set are non-zero. A row that gives
// mainField needs a size above 35, because bytes 32 to 35 are then written without a further
// check.
std::vector<uint8_t> MakeImage(const SplitCase& c) {
    std::vector<uint8_t> image(static_cast<size_t>(std::max(c.size, 0)), 0x11);
    // Clears the main length field, which the fill would otherwise turn into 0x111111, or
    // 1,118,481. Shorter images keep the fill.
    if (c.size > 35) {
        image[32] = image[33] = image[34] = 0;
    }
    if (c.byte0 >= 0) image[0] = static_cast<uint8_t>(c.byte0);
    if (c.mainField >= 0) {
        image[32] = static_cast<uint8_t>(c.mainField);
        image[33] = static_cast<uint8_t>(c.mainField >> 8);
        image[34] = static_cast<uint8_t>(c.mainField >> 16);
        image[35] = 0xEE;  // not part of the field
        // The field holds four less than the main length, so the region behind the main part
        // starts at H + 4 and its length byte is one further: 917,500 gives M = 917,504 and index
        // 917,505.
        const size_t at = static_cast<size_t>(c.mainField) + 4 + 1;
        if (c.lengthByteAt1 >= 0 && at < image.size()) image[at] = static_cast<uint8_t>(c.lengthByteAt1);
    }
    return image;
}

TEST(SplitFirmImage, Table) {
    // In the split-class rows, sizes 4,097 to 6,144 keep 4,096 in the main part, 6,145 to 65,536
    // stay whole, and 65,537 to 67,584 keep 65,536. From 67,585 the length field counts, unless
    // byte 0 is 2. For 0x6030 the R bytes behind M form two blocks. The length byte is signed and
    // 2 is added: 0x46 gives 72 and leaves 228, 0xFE gives 0, 0x80 gives -126 and leaves 426. At R
    // = 512 and 513 both blocks are 256 whatever the byte says.
    const SplitCase cases[] = {
        // Classes without trailers keep everything in the main part.
        {"no-class small", 0x1234, 5000, -1, -1, -1, 5000, 0, 0},
        {"no-class large", 0xCD10, 1'000'000, 0, 100, -1, 1'000'000, 0, 0},
        {"no-class 0xCD50", 0xCD50, 65'792, -1, -1, -1, 65'792, 0, 0},
        // Small images of the split classes.
        {"cd45 65792", 0xCD45, 65'792, -1, -1, -1, 65'536, 256, 0},
        {"6031 5000", 0x6031, 5'000, -1, -1, -1, 4'096, 904, 0},
        {"cd40 65536", 0xCD40, 65'536, -1, -1, -1, 65'536, 0, 0},
        {"cd40 6145", 0xCD40, 6'145, -1, -1, -1, 6'145, 0, 0},
        {"cd40 6144", 0xCD40, 6'144, -1, -1, -1, 4'096, 2'048, 0},
        {"cd40 4097", 0xCD40, 4'097, -1, -1, -1, 4'096, 1, 0},
        {"cd40 4096", 0xCD40, 4'096, -1, -1, -1, 4'096, 0, 0},
        {"cd40 100", 0xCD40, 100, -1, -1, -1, 100, 0, 0},
        {"cd40 0", 0xCD40, 0, -1, -1, -1, 0, 0, 0},
        {"cd40 65537", 0xCD40, 65'537, -1, -1, -1, 65'536, 1, 0},
        {"cd40 67584", 0xCD40, 67'584, -1, -1, -1, 65'536, 2'048, 0},
        // Large images carry their main length at offset 32.
        {"cd40 67585 byte0=2", 0xCD40, 67'585, 2, 60'000, -1, 67'585, 0, 0},
        {"cd40 200000", 0xCD40, 200'000, 0, 199'740, -1, 199'744, 256, 0},
        {"cd40 main beyond size", 0xCD40, 200'000, 0, 199'996, -1, 200'000, 0, 0},
        {"cd40 main above size", 0xCD40, 200'000, 0, 300'000, -1, 200'000, 0, 0},
        {"6030 R=512", 0x6030, 917'504 + 512, 0, 917'500, -1, 917'504, 256, 256},
        {"6030 R=513", 0x6030, 917'504 + 513, 0, 917'500, -1, 917'504, 256, 256},
        {"6030 R=300 byte 0x46", 0x6030, 917'504 + 300, 0, 917'500, 0x46, 917'504, 72, 228},
        {"6030 R=300 byte 0xFE", 0x6030, 917'504 + 300, 0, 917'500, 0xFE, 917'504, 0, 300},
        {"6030 R=300 byte 0x80", 0x6030, 917'504 + 300, 0, 917'500, 0x80, 917'504, -126, 426},
        {"6030 R=2 byte 0x00", 0x6030, 917'504 + 2, 0, 917'500, 0x00, 917'504, 2, 0},
        // A one-byte region has no length byte: taken as 0.
        {"6030 R=1", 0x6030, 917'504 + 1, 0, 917'500, -1, 917'504, 2, -1},
    };
    for (const SplitCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> image = MakeImage(c);
        // Starting at 99 shows that both entries are written in every row, including those
        // expected to be 0.
        int32_t t[2] = {99, 99};
        EXPECT_EQ(SplitFirmImage(c.vcid, c.size, image.data(), t), c.wantMain);
        EXPECT_EQ(t[0], c.wantT1);
        EXPECT_EQ(t[1], c.wantT2);
    }
}

// Only index M exists behind the main part, so the length byte at M + 1 would lie past the end.
// The lengths become 2 and -1, and the trailer check has to refuse them, since two bytes do not
// fit into a region of one.
TEST(SplitFirmImage, ReadsNothingBeyondTheImageOfOneTrailerByte) {
    // The image ends right after the one-byte region: an out-of-bounds read
    // of the length byte would show under the address sanitizer.
    std::vector<uint8_t> image(917'504 + 1, 0);
    image[32] = static_cast<uint8_t>(917'500);
    image[33] = static_cast<uint8_t>(917'500 >> 8);
    image[34] = static_cast<uint8_t>(917'500 >> 16);
    std::vector<uint8_t> exact(image.begin(), image.end());
    int32_t t[2];
    EXPECT_EQ(SplitFirmImage(0x6030, static_cast<int32_t>(exact.size()), exact.data(), t), 917'504);
    EXPECT_NE(CheckFirmTrailers(static_cast<int32_t>(exact.size()), 917'504, t), 0);
}

// A result of 0 accepts the trailers; otherwise the result is the length of the block that does
// not fit.
TEST(CheckFirmTrailers, Table) {
    struct Case {
        const char* name;
        int32_t size, mainLen, t1, t2;
        int32_t want;
    };
    // A block may hold at most 1,024 bytes and has to end inside the image, so 129 is refused
    // where only 10 bytes follow the main part. The pair -126 and 426 passes because its sum, 300,
    // ends exactly at the image's end. The blocks need not cover the region: 256 and 256 pass with
    // 513 bytes there.
    const Case cases[] = {
        {"none", 5000, 5000, 0, 0, 0},
        {"one block fits", 65'792, 65'536, 256, 0, 0},
        {"block of 1024", 5'120, 4'096, 1'024, 0, 0},
        {"block of 1025", 5'121, 4'096, 1'025, 0, 1'025},
        {"block of 2048", 6'144, 4'096, 2'048, 0, 2'048},
        {"two blocks fit", 917'504 + 512, 917'504, 256, 256, 0},
        {"odd region", 917'504 + 513, 917'504, 256, 256, 0},
        {"first block past the image", 917'504 + 10, 917'504, 129, -119, 129},
        {"negative first block", 917'504 + 300, 917'504, -126, 426, 0},
        {"second block too long", 917'504 + 2'100, 917'504, 1'000, 1'100, 1'100},
        {"one byte region", 917'505, 917'504, 2, -1, 2},
        {"large single with long trailer", 300'000, 200'000, 100'000, 0, 100'000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int32_t t[2] = {c.t1, c.t2};
        EXPECT_EQ(CheckFirmTrailers(c.size, c.mainLen, t), c.want);
    }
}

TEST(ChooseFirmHeader, Table) {
    struct Case {
        uint32_t vcid;
        int32_t segment, trailer;
        int type, length;
    };
    // In these rows a positive trailer length selects type 4 for 0xCD40 and 0xCD4F and type 2 for
    // the others. Without a trailer, segment -1 selects type 3 for 0xCD10 and 0xCD1F and type 0
    // for the others, while a segment of 0 or more selects type 1. Negative trailer lengths count
    // as none: 0xCD1F with -5 still gets type 3.
    const Case cases[] = {
        {0xCD40, 1, 256, 4, 8}, {0xCD4F, 2, 1, 4, 8},   {0x6030, 1, 256, 2, 16}, {0x1234, 1, 10, 2, 16},
        {0xCD10, -1, 0, 3, 8},  {0xCD1F, -1, -5, 3, 8}, {0x6030, -1, 0, 0, 8},   {0xCD40, -1, 0, 0, 8},
        {0x1234, 1, 0, 1, 16},  {0xCD10, 2, 0, 1, 16},  {0xCD40, 3, 0, 1, 16},   {0x6030, 0, -3, 1, 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << std::hex << c.vcid << " seg " << std::dec << c.segment << " T " << c.trailer);
        const FirmHeaderChoice h = ChooseFirmHeader(c.vcid, c.segment, c.trailer);
        EXPECT_EQ(h.type, c.type);
        EXPECT_EQ(h.length, c.length);
    }
}

TEST(MakeFirmHeader, Layouts) {
    struct Case {
        const char* name;
        int type;
        uint16_t seq, more;
        uint8_t trailer;
        int32_t length, segment;
        uint32_t crc;
        std::vector<uint8_t> want;
    };
    // Numbers are little-endian: seq in bytes 0 and 1, length in 4 to 7 and, in 16-byte headers,
    // segment in 8 to 11 and the CRC in 12 to 15. Types 0, 1 and 3 spread the more flag over bytes
    // 2 and 3, so 0x0201 becomes 01 02; types 2 and 4 use byte 3 for the trailer flag. A length of
    // 452 is 0x01C4, stored as C4 01 00 00.
    const Case cases[] = {
        {"type 1 data",
         1,
         0x0102,
         1,
         0,
         1024,
         2,
         0x11223344,
         {0x02, 0x01, 0x01, 0x00, 0x00, 0x04, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x44, 0x33, 0x22, 0x11}},
        {"type 4 trailer", 4, 0, 0, 1, 256, 1, 0, {0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00}},
        {"type 0 data", 0, 3, 1, 0, 1024, -1, 0, {0x03, 0x00, 0x01, 0x00, 0x00, 0x04, 0x00, 0x00}},
        {"type 3 like 0", 3, 3, 1, 0, 1024, -1, 0, {0x03, 0x00, 0x01, 0x00, 0x00, 0x04, 0x00, 0x00}},
        {"type 0 ignores trailer flag",
         0,
         7,
         0,
         1,
         452,
         -1,
         9,
         {0x07, 0x00, 0x00, 0x00, 0xC4, 0x01, 0x00, 0x00}},
        {"type 2 trailer",
         2,
         0,
         0,
         1,
         904,
         1,
         0,
         {0x00, 0x00, 0x00, 0x01, 0x88, 0x03, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
        {"type 2 last, negative segment",
         2,
         0x0340,
         0,
         0,
         1,
         -1,
         0xCBF43926,
         {0x40, 0x03, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x26, 0x39, 0xF4, 0xCB}},
        {"type 9 as type 2",
         9,
         1,
         1,
         1,
         1024,
         3,
         5,
         {0x01, 0x00, 0x01, 0x01, 0x00, 0x04, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00}},
        {"type 1 wide more flag",
         1,
         0,
         0x0201,
         0,
         0,
         0,
         0,
         {0x00, 0x00, 0x01, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Four bytes more than the longest header, with a fill value that makes a write past the
        // end visible.
        std::vector<uint8_t> out(20, 0xA5);
        MakeFirmHeader(out.data(), c.type, c.seq, c.more, c.trailer, c.length, c.segment, c.crc);
        // Ties FirmHeaderLength to the layout, since a caller that reserves this many bytes
        // depends on both agreeing.
        ASSERT_EQ(static_cast<size_t>(FirmHeaderLength(c.type)), c.want.size());
        EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + static_cast<long>(c.want.size())), c.want);
        // Nothing is written past the header.
        for (size_t i = c.want.size(); i < out.size(); ++i) EXPECT_EQ(out[i], 0xA5) << "byte " << i;
    }
}

// Bit by bit, as the checksum is defined.
uint32_t ReferenceCrc(const uint8_t* p, size_t n) {
    // The start value is inverted again at the end, so empty input gives 0, as the edge cases
    // expect.
    uint32_t c = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; ++i) {
        c ^= p[i];
        // Goes from the low bit up with the reflected polynomial, which is folded in whenever the
        // bit shifted out is set.
        for (int b = 0; b < 8; ++b) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
    }
    return ~c;
}

// A length of zero or less has to give 0, and a null pointer is accepted together with length 0.
TEST(CalcCRC32, CheckValueAndEdges) {
    const char* digits = "123456789";
    EXPECT_EQ(CalcCRC32(reinterpret_cast<const uint8_t*>(digits), 9), 0xCBF43926u);
    EXPECT_EQ(CalcCRC32(reinterpret_cast<const uint8_t*>(digits), 0), 0u);
    EXPECT_EQ(CalcCRC32(reinterpret_cast<const uint8_t*>(digits), -5), 0u);
    EXPECT_EQ(CalcCRC32(nullptr, 0), 0u);
}

TEST(CalcCRC32, MatchesBitwiseDefinitionAtEveryAlignmentAndLength) {
    // The fixed seed gives the same bytes on every run, so a failing start and length can be
    // reproduced.
    std::mt19937 rng(7);
    std::vector<uint8_t> data(kFirmSegmentMax + 16);
    for (auto& b : data) b = static_cast<uint8_t>(rng());
    // Eight starts cover every offset within an eight-byte word, and lengths 0 to 69 cover empty
    // input, short tails and several whole words. Code that takes more than one byte per step
    // would show mistakes at its head or tail here.
    for (size_t start = 0; start < 8; ++start) {
        for (size_t len = 0; len < 70; ++len) {
            ASSERT_EQ(CalcCRC32(data.data() + start, static_cast<int32_t>(len)),
                      ReferenceCrc(data.data() + start, len))
                << "start " << start << " len " << len;
        }
    }
    // One run of full segment size from an odd offset; the 16 spare bytes keep it inside the
    // buffer.
    EXPECT_EQ(CalcCRC32(data.data() + 3, kFirmSegmentMax), ReferenceCrc(data.data() + 3, kFirmSegmentMax));
}

}  // namespace
}  // namespace devcmd
