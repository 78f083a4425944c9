// The one segment plan and the one chunk stream that every firmware upload
// runs. The uploads differ only in how a chunk travels and how its answer is
// judged: over UDP or serial, directly or relayed, to one device or to many
// at once. That part is a FirmUploader; everything else is written once here.
#pragma once

#include <cstdint>

#include "firmware/image.h"
#include "firmware/progress.h"
#include "firmware/segment_plan.h"

namespace devcmd {

// What an upload plugs into the plan and the chunk stream. Every method runs
// on the upload's thread; none may throw.
class FirmUploader {
  public:
    virtual ~FirmUploader() = default;

    // Plan level, images of more than one segment only: keep the answer
    // capacities at the start, and put them back before each later segment.
    virtual void SaveCapacities() = 0;
    virtual void RestoreCapacities() = 0;

    // A segment begins: `chunk` (kFirmChunkBufSize bytes, owned by the stream
    // for the whole segment) is the body of every chunk command, `chunkLen`
    // bytes long (header length + 1024). Build the chunk request around it
    // and remember the answer capacities of this segment.
    virtual void BeginSegment(uint8_t* chunk, int32_t chunkLen) = 0;
    // Refuses the upload before anything is sent: records 90061 with `shown`
    // (a segment size or a trailer length) and returns 90061.
    virtual int RefuseSize(int32_t shown) = 0;
    // Takes what the segment holds for its whole length (the sockets
    // library). 0, or the failure's code, recorded.
    virtual int Open() = 0;
    // Releases what Open() took; called exactly once after a successful Open().
    virtual void Close() = 0;
    // Exchanges the chunk now in the buffer with per-attempt `timeout` and
    // judges the answer. True to go on with the next chunk; false to end the
    // segment with *result (the stream then calls Close() and returns it; it
    // may be 0, when no device is left to send to). For the last chunk a
    // device's rejection may be left to Finish().
    virtual bool Exchange(FirmChunkRole role, int32_t timeout, int* result) = 0;
    // A cancel seen before a data chunk, after Close(): the segment's result.
    virtual int Cancelled() = 0;
    // After the last chunk's exchange and Close(): the segment's result.
    virtual int Finish() = 0;

    // The upload request's per-attempt time-out.
    virtual int32_t Timeout() const = 0;
    // The last chunk's time-out: `timeout` times `factor`, kept in the range
    // in which the exchange reads time-outs, so that a long wait never wraps
    // into a short one.
    virtual int32_t ScaleTimeout(int32_t timeout, int factor) const = 0;
    // For progress reports: devices addressed, and those still taking part.
    virtual int Targets() const { return 1; }
    virtual int ActiveTargets() const = 0;
};

// Where one segment stands in the upload, for progress reports. The plan
// fills it; a segment uploaded on its own gets one of its own.
struct FirmTally {
    int segmentIndex = 1;
    int segmentCount = 1;
    int64_t bytesAcked = 0;
    int64_t totalBytes = 0;
    // For the host's callback: chunks reported and planned, the resend count
    // when the upload began, and the callback it took then.
    int32_t chunksAcked = 0;
    int32_t totalChunks = 0;
    uint32_t resendsAtStart = 0;
    FirmHostProgress host;
};

// One segment's chunk stream, as `seg` plans it: its `seg.size` bytes at
// `data`, after a trailer chunk with the `seg.trailerLen` bytes at `trailer`
// when the header type calls for one. A refused segment is refused through
// the uploader before anything is sent. Returns the uploader's result. `tally`
// may be null.
int RunFirmSegment(FirmUploader& uploader, const FirmSegmentPlan& seg, const uint8_t* data,
                   const uint8_t* trailer, FirmTally* tally);

// The same for a segment given by its parts (the named segment drivers):
// `size` bytes at `data` as segment number `segment`, with the trailer block
// of `trailerLen` bytes at `trailer`.
int RunFirmSegment(FirmUploader& uploader, uint32_t vcid, const uint8_t* data, int32_t size, int32_t segment,
                   const uint8_t* trailer, int32_t trailerLen, FirmTally* tally);

// Walks the plan of one upload (PlanFirmUpload): arms the cancel flag, sets
// *cmdLen to the main length, refuses what the plan refuses, and sends the
// segments in order, moving each later segment to the front of the image
// buffer and leaving *cmdLen at the size of the segment attempted last. The
// first failing segment ends it.
int RunFirmPlan(FirmUploader& uploader, uint32_t vcid, uint8_t* image, int32_t* cmdLen);

// Saturating multiplication of a time-out: `unsignedWait` for exchanges that
// read the time-out as an unsigned 32-bit number (a negative one meaning a
// very long wait), otherwise as a signed one.
int32_t ScaleFirmTimeout(int32_t timeout, int factor, bool unsignedWait);

}  // namespace devcmd
