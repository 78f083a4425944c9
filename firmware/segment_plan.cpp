#include "firmware/segment_plan.h"

#include <algorithm>

#include "core/errors.h"
#include "firmware/image.h"
#include "protocol/frame.h"

namespace devcmd {

namespace {

// The device gets more time for the last chunk of a segment, on which it
// checks the CRC-32 of the whole segment (and for header type 2 also writes
// it out): four times the wait for type 2, twice for the others.
int LastChunkFactor(int type) {
    return type == 2 ? 4 : 2;
}

// Segment `index` without its CRC-32, which costs a pass over its data.
FirmSegmentPlan Layout(uint32_t vcid, int32_t size, int32_t number, int32_t trailerLen) {
    FirmSegmentPlan s;
    s.number = number;
    s.size = size;
    const FirmHeaderChoice h = ChooseFirmHeader(vcid, number, trailerLen);
    s.headerType = h.type;
    s.headerLength = h.length;
    const bool trailer = FirmHeaderHasTrailer(h.type);
    s.trailerLen = trailer ? trailerLen : 0;
    s.crcSent = FirmHeaderHasCrc(h.type);
    s.lastChunkFactor = LastChunkFactor(h.type);
    s.chunkLen = h.length + kFirmChunkData;
    s.frameLen = kFrameHeaderLen + s.chunkLen;
    if (size < 1 || size > kFirmSegmentMax) {
        s.refusal = kErrFirmSize;
        s.refusalValue = size;
        return s;
    }
    // A trailer block travels in one chunk of 1024 bytes; a longer one would
    // run past the chunk body, so the segment is refused instead.
    if (trailer && trailerLen > kFirmChunkData) {
        s.refusal = kErrFirmSize;
        s.refusalValue = trailerLen;
        return s;
    }
    s.dataChunks = (size + kFirmChunkData - 1) / kFirmChunkData;
    s.chunks = s.dataChunks + (trailer ? 1 : 0);
    return s;
}

// Number, size and trailer of segment `index` of a plan that was not refused,
// and where its data and trailer block lie in the image.
FirmSegmentPlan PlaceSegment(const FirmPlan& p, int index) {
    const bool single = p.segmentCount == 1;
    const int32_t number = single ? (p.trailerLen[0] != 0 ? 1 : -1) : index;
    const int64_t offset = int64_t{index - 1} * kFirmSegmentMax;
    const int32_t size = static_cast<int32_t>(std::min<int64_t>(p.mainLength - offset, kFirmSegmentMax));
    const int32_t t = FirmTrailerOfSegment(p.trailerLen, index);
    FirmSegmentPlan s = Layout(p.vcid, size, number, t);
    s.index = index;
    s.imageOffset = offset;
    // The trailer region begins at the main length; the second block follows
    // the first (a negative first length moves it back, as devices expect).
    s.trailerOffset =
        int64_t{p.mainLength} + (index >= 2 ? p.trailerLen[0] : 0) + (index >= 3 ? p.trailerLen[1] : 0);
    return s;
}

}  // namespace

FirmSegmentPlan PlanFirmSegment(uint32_t vcid, const uint8_t* data, int32_t size, int32_t number,
                                int32_t trailerLen, PlanCrc crc) {
    FirmSegmentPlan s = Layout(vcid, size, number, trailerLen);
    if (s.refusal == 0 && (s.crcSent || crc == PlanCrc::kEvery)) s.crc = CalcCRC32(data, size);
    return s;
}

FirmSegmentPlan FirmPlan::Segment(int index, PlanCrc crc) const {
    FirmSegmentPlan s = PlaceSegment(*this, index);
    if (s.refusal == 0 && (s.crcSent || crc == PlanCrc::kEvery))
        s.crc = CalcCRC32(image + s.imageOffset, s.size);
    return s;
}

FirmPlan PlanFirmUpload(uint32_t vcid, const uint8_t* image, int32_t size) {
    FirmPlan p;
    p.vcid = vcid;
    p.image = image;
    p.imageSize = size;
    p.mainLength = SplitFirmImage(vcid, size, image, p.trailerLen);
    // A trailer block that cannot travel in its chunk, or that would be read
    // from outside the image, refuses the whole upload before any segment.
    if (const int32_t bad = CheckFirmTrailers(size, p.mainLength, p.trailerLen); bad != 0) {
        p.refusal = kErrFirmSize;
        p.refusalValue = bad;
        return p;
    }
    if (p.mainLength < 1) {
        p.refusal = kErrFirmSize;
        p.refusalValue = p.mainLength;
        return p;
    }
    p.segmentCount = p.mainLength <= kFirmSegmentMax
                         ? 1
                         : static_cast<int>((int64_t{p.mainLength} + kFirmSegmentMax - 1) / kFirmSegmentMax);
    for (int k = 1; k <= p.segmentCount; ++k) {
        const FirmSegmentPlan s = PlaceSegment(p, k);
        p.totalChunks += s.chunks;
        p.totalBytes += int64_t{s.size} + s.trailerLen;
    }
    p.unsentBytes = int64_t{size} - p.totalBytes;
    return p;
}

}  // namespace devcmd
