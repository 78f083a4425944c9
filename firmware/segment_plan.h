// The plan of one firmware upload as data: the split of the image, each
// segment with what its chunk stream carries, or the refusal that stops the
// upload before anything is sent. The upload drivers walk it, the tool's dry
// run prints it, and the fuzzer checks it against a reference of its own; it
// is computed in one place so that what is shown is what is sent.
//
// Pure: nothing here records an error, touches a carrier or the library's
// state. No heap: a segment is derived from the plan on demand, since an image
// may hold thousands of them.
#pragma once

#include <cstdint>

namespace devcmd {

// One segment and the chunk stream that carries it.
struct FirmSegmentPlan {
    int index = 1;              // 1-based position in the upload
    int32_t number = -1;        // as the chunk headers carry it (-1: single segment without trailer)
    int64_t imageOffset = 0;    // where its data lies in the image as passed in
    int32_t size = 0;           // data bytes
    int headerType = 0;         // 0..4
    int headerLength = 8;       // 8 or 16
    int32_t trailerLen = 0;     // bytes of the block its trailer chunk carries (0: no trailer chunk)
    int64_t trailerOffset = 0;  // where that block lies in the image as passed in
    int32_t dataChunks = 0;     // ceil(size / 1024), the last chunk included
    int32_t chunks = 0;         // dataChunks plus the trailer chunk
    uint32_t crc = 0;           // CRC-32 of the data (see PlanCrc)
    bool crcSent = false;       // the header type carries it in the last chunk (types 1 and 2)
    int lastChunkFactor = 2;    // the last chunk waits this many times the time-out
    int32_t chunkLen = 0;       // body bytes of every chunk: header and 1024 bytes
    int32_t frameLen = 0;       // command frame bytes of every chunk: frame header and body
    // Non-zero when this segment cannot be sent: the code (90061) and the
    // number its message shows (the size, or a trailer block that does not fit
    // its chunk). Only a segment planned on its own can be refused here; an
    // upload's plan refuses as a whole.
    int32_t refusal = 0;
    int32_t refusalValue = 0;
};

// Which segments get their CRC-32 computed: every one (the plan as a tool
// shows it), or only those whose header type carries it (what an upload
// needs: the sum over a segment costs more than all its exchanges' own work).
enum class PlanCrc { kEvery, kWhereSent };

struct FirmPlan {
    uint32_t vcid = 0;
    const uint8_t* image = nullptr;  // the image as passed in; Segment() reads it for the CRC-32
    int32_t imageSize = 0;           // cmdLen on entry
    int32_t mainLength = 0;          // what cmdLen becomes after the split
    int32_t trailerLen[2] = {0, 0};  // as the split gave them (0 or below: no block)
    // Non-zero when the upload is refused before anything is sent: the code
    // (90061) and the number its message "Invalid Firmware Size, %d" shows.
    int32_t refusal = 0;
    int32_t refusalValue = 0;
    int segmentCount = 0;     // 0 when refused
    int64_t totalChunks = 0;  // chunk exchanges of the whole upload when nothing fails
    int64_t totalBytes = 0;   // image bytes sent: main part and trailer blocks
    int64_t unsentBytes = 0;  // image bytes the split leaves out (an odd trailer region's last byte)

    // Segment `index` (1..segmentCount) of the upload. Its CRC-32 is read from
    // the image at the segment's own offset: the in-place move of an upload
    // writes only the first 0xD0000 bytes, so every later segment's data is
    // still where the plan found it when that segment begins.
    FirmSegmentPlan Segment(int index, PlanCrc crc = PlanCrc::kEvery) const;
};

// The plan of an upload of the `size` bytes at `image` (the upload request's
// cmd and cmdLen) with `vcid`.
FirmPlan PlanFirmUpload(uint32_t vcid, const uint8_t* image, int32_t size);

// One segment on its own: `size` bytes at `data` as segment `number`, with a
// trailer block of `trailerLen` bytes (no trailer chunk when 0 or below). The
// offsets are 0; Segment() above sets them for the segments of an upload.
FirmSegmentPlan PlanFirmSegment(uint32_t vcid, const uint8_t* data, int32_t size, int32_t number,
                                int32_t trailerLen, PlanCrc crc = PlanCrc::kEvery);

}  // namespace devcmd
