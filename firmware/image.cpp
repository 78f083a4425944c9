#include "firmware/image.h"

#include <array>

namespace devcmd {

namespace {

// Small images of a trailer-capable class are a main part of 64 KiB or 4 KiB
// followed by a trailer of at most 2 KiB.
constexpr int32_t kSmallImageMax = 65536 + 2048;
constexpr int32_t kSmallMainLarge = 65536;
constexpr int32_t kSmallMainShort = 4096;
constexpr int32_t kSmallTrailerMax = 2048;
// Large images name their main length (minus 4) in a 24-bit field at 32.
constexpr int kMainLengthField = 32;
// Below this size the trailer region of a multi-segment image names the
// length of its first block in its second byte (minus 2).
constexpr int32_t kEvenSplitMin = 512;

}  // namespace

int32_t SplitFirmImage(uint32_t vcid, int32_t size, const uint8_t* image, int32_t trailerLen[2]) {
    trailerLen[0] = 0;
    trailerLen[1] = 0;
    const uint32_t cls = FirmVcidClass(vcid);
    if (cls != kFirmClassCd40 && cls != kFirmClass6030) return size;

    if (size <= kSmallImageMax) {
        int32_t c = 0;
        if (size > kSmallMainLarge) {
            c = size - kSmallMainLarge;
        } else if (size == kSmallMainLarge) {
            c = 0;
        } else if (size > kSmallMainShort) {
            c = size - kSmallMainShort;
        }
        trailerLen[0] = c <= kSmallTrailerMax ? c : 0;
        return size - trailerLen[0];
    }

    // An image whose first byte is 2 carries no trailer.
    if (image[0] == 2) return size;
    const int32_t h =
        image[kMainLengthField] | (image[kMainLengthField + 1] << 8) | (image[kMainLengthField + 2] << 16);
    const int32_t m = h + 4;
    if (size <= m) return size;
    const int32_t r = size - m;
    if (m <= kFirmSegmentMax) {
        trailerLen[0] = r;
        return m;
    }
    if (r >= kEvenSplitMin) {
        // With an odd region the last byte belongs to no block.
        trailerLen[0] = r / 2;
        trailerLen[1] = r / 2;
        return m;
    }
    // The second byte of the region, read as signed, is the first block's
    // length minus 2. A region of one byte has no second byte: it is taken as
    // 0, which makes a first block longer than the region.
    const int32_t lengthByte = r >= 2 ? static_cast<int8_t>(image[m + 1]) : 0;
    trailerLen[0] = lengthByte + 2;
    trailerLen[1] = r - trailerLen[0];
    return m;
}

int32_t CheckFirmTrailers(int32_t size, int32_t mainLen, const int32_t trailerLen[2]) {
    // Offsets in 64 bits: the lengths come from the image and may be odd.
    int64_t offset = mainLen;
    for (int k = 0; k < 2; ++k) {
        const int32_t t = trailerLen[k];
        if (t > 0 && (t > kFirmChunkData || offset < 0 || offset + t > size)) return t;
        offset += t;
    }
    return 0;
}

FirmHeaderChoice ChooseFirmHeader(uint32_t vcid, int32_t segment, int32_t trailerLen) {
    const uint32_t cls = FirmVcidClass(vcid);
    int type = 1;
    if (trailerLen > 0) {
        type = cls == kFirmClassCd40 ? 4 : 2;
    } else if (segment < 0) {
        type = cls == kFirmClassCd10 ? 3 : 0;
    } else {
        type = 1;
    }
    return {type, FirmHeaderLength(type)};
}

void MakeFirmHeader(uint8_t* out, int type, uint16_t seqNum, uint16_t more, uint8_t trailerFlag,
                    int32_t length, int32_t segment, uint32_t crc) {
    const auto put32 = [out](int at, uint32_t v) {
        for (int i = 0; i < 4; ++i) out[at + i] = static_cast<uint8_t>(v >> (8 * i));
    };
    out[0] = static_cast<uint8_t>(seqNum);
    out[1] = static_cast<uint8_t>(seqNum >> 8);
    const bool shortFlags = type == 0 || type == 1 || type == 3;
    if (shortFlags) {
        // A 16-bit more flag.
        out[2] = static_cast<uint8_t>(more);
        out[3] = static_cast<uint8_t>(more >> 8);
    } else {
        // An 8-bit more flag and the trailer flag.
        out[2] = static_cast<uint8_t>(more);
        out[3] = trailerFlag;
    }
    put32(4, static_cast<uint32_t>(length));
    if (FirmHeaderLength(type) == 16) {
        put32(8, static_cast<uint32_t>(segment));
        put32(12, crc);
    }
}

namespace {

// Slicing-by-8 tables: table[0] is the classic byte table, table[k][b] the
// CRC of byte b followed by k zero bytes. A segment is up to 832 KiB and its
// CRC is computed while the device waits for the last chunk, so the faster
// loop is worth the 8 KiB.
using Crc32Tables = std::array<std::array<uint32_t, 256>, 8>;

constexpr Crc32Tables MakeCrc32Tables() {
    Crc32Tables t{};
    for (uint32_t b = 0; b < 256; ++b) {
        uint32_t c = b;
        for (int bit = 0; bit < 8; ++bit) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
        t[0][b] = c;
    }
    for (uint32_t b = 0; b < 256; ++b) {
        for (int k = 1; k < 8; ++k) t[k][b] = (t[k - 1][b] >> 8) ^ t[0][t[k - 1][b] & 0xFF];
    }
    return t;
}

constexpr Crc32Tables kCrc32 = MakeCrc32Tables();

}  // namespace

uint32_t CalcCRC32(const uint8_t* data, int32_t len) {
    if (len <= 0) return 0;
    uint32_t c = 0xFFFFFFFFu;
    const uint8_t* p = data;
    int32_t n = len;
    while (n >= 8) {
        const uint32_t lo =
            c ^ (uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24);
        const uint32_t hi =
            uint32_t{p[4]} | uint32_t{p[5]} << 8 | uint32_t{p[6]} << 16 | uint32_t{p[7]} << 24;
        c = kCrc32[7][lo & 0xFF] ^ kCrc32[6][(lo >> 8) & 0xFF] ^ kCrc32[5][(lo >> 16) & 0xFF] ^
            kCrc32[4][lo >> 24] ^ kCrc32[3][hi & 0xFF] ^ kCrc32[2][(hi >> 8) & 0xFF] ^
            kCrc32[1][(hi >> 16) & 0xFF] ^ kCrc32[0][hi >> 24];
        p += 8;
        n -= 8;
    }
    while (n-- > 0) c = (c >> 8) ^ kCrc32[0][(c ^ *p++) & 0xFF];
    return c ^ 0xFFFFFFFFu;
}

}  // namespace devcmd
