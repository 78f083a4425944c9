// Firmware image layout and chunk headers, independent of the carrier.
//
// An upload sends an image as a stream of chunk commands. The image is split
// into a main part and up to two trailer blocks; the main part travels in
// segments of at most 0xD0000 bytes, each segment as one chunk stream whose
// last chunk carries the CRC-32 of the segment. Every chunk body is a chunk
// header of 8 or 16 bytes followed by exactly 1024 bytes. The split rule, the
// header layouts and the chunk stream are described in docs/wire-format.md
// ("Firmware chunks"); the simulator's firmware sink (sim/firmware_sink.cpp)
// parses them with code of its own.
#pragma once

#include <cstdint>

namespace devcmd {

// Largest segment of the main part that one chunk stream carries.
inline constexpr int32_t kFirmSegmentMax = 0xD0000;
// Bytes after the chunk header in every chunk body, whatever they carry.
inline constexpr int32_t kFirmChunkData = 1024;
// The chunk buffer every segment upload owns; the largest body is 1040 bytes.
inline constexpr int kFirmChunkBufSize = 1200;
// Trailer-capable VCID classes and the class with its own short header.
inline constexpr uint32_t kFirmClassCd40 = 0xCD40;
inline constexpr uint32_t kFirmClass6030 = 0x6030;
inline constexpr uint32_t kFirmClassCd10 = 0xCD10;

inline constexpr uint32_t FirmVcidClass(uint32_t vcid) {
    return vcid & 0xFFF0u;
}

// Splits an image of `size` bytes into its main part and up to two trailer
// blocks. Returns the main length M and writes the two trailer lengths to
// trailerLen[0] and trailerLen[1] (0 or below: no block). Reads byte 0 and
// bytes 32..34 of the image only when size is above 67,584, and the byte at
// M + 1 only when it lies inside the image; a trailer region of one byte
// therefore yields a first block of 2 bytes, which CheckFirmTrailers refuses.
// Never blocks, never fails.
int32_t SplitFirmImage(uint32_t vcid, int32_t size, const uint8_t* image, int32_t trailerLen[2]);

// The trailer length that goes with segment k (1-based) of a split: the
// first block with segment 1, the second with segment 2, none after.
inline int32_t FirmTrailerOfSegment(const int32_t trailerLen[2], int segment) {
    return segment == 1 ? trailerLen[0] : segment == 2 ? trailerLen[1] : 0;
}

// Checks that every trailer block of a split fits its chunk (at most 1024
// bytes) and lies inside the image of `size` bytes, the blocks taken one after
// the other from offset `mainLen` (the second block begins trailerLen[0] bytes
// after the first, as the segment plan advances). Returns 0 when sound,
// otherwise the offending block's length (never 0), which the upload refuses
// before it sends anything.
int32_t CheckFirmTrailers(int32_t size, int32_t mainLen, const int32_t trailerLen[2]);

// Header type and length of one segment's chunks.
struct FirmHeaderChoice {
    int type;    // 0..4
    int length;  // 8 or 16
};

// Chooses the header from the VCID class, the segment number and the
// segment's trailer length.
FirmHeaderChoice ChooseFirmHeader(uint32_t vcid, int32_t segment, int32_t trailerLen);

// True for the header types whose segment starts with a trailer chunk.
inline constexpr bool FirmHeaderHasTrailer(int type) {
    return type == 2 || type == 4;
}
// True for the header types that carry the segment number and the CRC.
inline constexpr bool FirmHeaderHasCrc(int type) {
    return type == 1 || type == 2;
}
// Header length of a type; a number outside 0..4 is laid out like type 2.
inline constexpr int FirmHeaderLength(int type) {
    return (type == 0 || type == 3 || type == 4) ? 8 : 16;
}

// Writes the 8- or 16-byte chunk header of `type` to out (at least
// FirmHeaderLength(type) bytes). All fields little-endian.
void MakeFirmHeader(uint8_t* out, int type, uint16_t seqNum, uint16_t more, uint8_t trailerFlag,
                    int32_t length, int32_t segment, uint32_t crc);

// The standard CRC-32 (reflected polynomial 0xEDB88320, initial and final
// XOR 0xFFFFFFFF) of len bytes; 0 when len is 0 or negative.
uint32_t CalcCRC32(const uint8_t* data, int32_t len);

}  // namespace devcmd
