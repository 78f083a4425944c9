// The plan of a firmware upload as the tool shows it: the split of the image,
// each segment with its number, header type, chunk count and CRC-32, and an
// estimate of the time the chunk stream takes. It is a copy of the plan the
// library's uploads walk (firmware/segment_plan.h), so what `firmup --dry-run`
// prints is what the upload sends.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/json.h"

namespace devcmd::tool {

struct SegmentPlan {
    int index = 0;              // 1-based position in the upload
    int32_t number = 0;         // as the chunk headers carry it (-1: single segment, no trailer)
    int64_t imageOffset = 0;    // where its data lies in the image as given
    int32_t size = 0;           // data bytes
    int headerType = 0;         // 0..4
    int headerLength = 0;       // 8 or 16
    int32_t trailerLen = 0;     // bytes of its trailer block (0: none)
    int64_t trailerOffset = 0;  // where that block lies in the image
    int64_t dataChunks = 0;     // ceil(size / 1024), the last chunk included
    int64_t chunks = 0;         // dataChunks plus the trailer chunk
    uint32_t crc = 0;           // CRC-32 of the segment's data
    bool crcSent = false;       // the header type carries it (types 1 and 2)
    int lastChunkFactor = 2;    // the last chunk waits this many times the time-out
};

struct UploadPlan {
    uint32_t vcid = 0;
    int64_t imageSize = 0;
    int32_t mainLength = 0;
    int32_t trailerLen[2] = {0, 0};
    std::vector<SegmentPlan> segments;
    int64_t totalChunks = 0;
    int64_t totalBytes = 0;       // image bytes sent: main part and trailer blocks
    int64_t unsentBytes = 0;      // image bytes the split leaves out (an odd trailer region's last byte)
    int64_t chunkFrameBytes = 0;  // command frame bytes of all chunks (header + body)
    // Non-zero when the library will refuse the upload before sending
    // anything: the code and the value it reports.
    int32_t refusal = 0;
    int32_t refusalValue = 0;

    std::string Describe() const;  // several lines, for people
    Json ToJson() const;
};

// An image larger than the signed 32-bit cmdLen can say is refused by the
// tool before it gets here.
UploadPlan MakeUploadPlan(uint32_t vcid, const std::vector<uint8_t>& image);

// How long the chunk stream takes when every chunk costs `chunkMs`.
struct UploadEstimate {
    bool known = false;
    double chunkMs = 0;
    double totalSec = 0;
    std::string basis;  // "measured: median of 5 probes", "given with --rtt"
};
UploadEstimate EstimateUpload(const UploadPlan& plan, double chunkMs, std::string basis);

}  // namespace devcmd::tool
