#include "firmware/plan.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "core/resends.h"
#include "core/state.h"

namespace devcmd {

namespace {

// The device gets more time for the last chunk of a segment, on which it
// checks the CRC-32 of the whole segment (and for header type 2 also writes
// it out): four times the wait for type 2, twice for the others.
int LastChunkFactor(int type) {
    return type == 2 ? 4 : 2;
}

void Report(FirmProgressObserver* observer, FirmCarrier& carrier, FirmTally& tally, int32_t segment,
            FirmChunkRole role, uint16_t seqNum) {
    FirmProgress p;
    p.segmentNumber = segment;
    p.segmentIndex = tally.segmentIndex;
    p.segmentCount = tally.segmentCount;
    p.role = role;
    p.seqNum = seqNum;
    p.bytesAcked = tally.bytesAcked;
    p.totalBytes = tally.totalBytes;
    p.targets = carrier.Targets();
    p.targetsActive = carrier.ActiveTargets();
    if (observer != nullptr) {
        carrier.ReportDropped(*observer, p);
        if (p.targetsActive > 0) observer->OnChunk(p);
    }
    if (tally.host.callback != nullptr && p.targetsActive > 0) {
        FirmUpProgress h{};
        h.size = sizeof h;
        h.devices = p.targetsActive;
        h.bytesDone = p.bytesAcked;
        h.bytesTotal = p.totalBytes;
        h.segment = p.segmentIndex;
        h.segments = p.segmentCount;
        h.chunk = ++tally.chunksAcked;
        h.chunks = tally.totalChunks;
        h.resends = static_cast<int32_t>(Resends() - tally.resendsAtStart);
        h.targets = p.targets;
        tally.host.callback(&h, tally.host.context);
    }
}

// Chunk exchanges of one segment: the trailer chunk when its header type
// has one, then one chunk per 1024 bytes or part of them.
int32_t SegmentChunks(uint32_t vcid, int32_t size, int32_t segment, int32_t trailerLen) {
    const bool trailer = FirmHeaderHasTrailer(ChooseFirmHeader(vcid, segment, trailerLen).type);
    return (trailer ? 1 : 0) + std::max<int32_t>((size + kFirmChunkData - 1) / kFirmChunkData, 1);
}

// Takes the host's callback for an upload that begins now.
void StartHostReports(FirmTally& tally) {
    // Taken once per upload, so a callback registered midway has no effect until the next one; the
    // observer is looked up anew for every segment.
    tally.host = GetFirmHostProgress();
    tally.resendsAtStart = Resends();
}

}  // namespace

// Multiplies in 64 bits and limits the product to the range of the wait. With 2,000,000,000 and
// factor 2, the signed form stops at 2,147,483,647, while the unsigned form keeps 4,000,000,000
// and returns its bits as a negative int32_t. An unsigned -1 is the largest wait and stays -1 for
// any factor of 1 or more.
int32_t ScaleFirmTimeout(int32_t timeout, int factor, bool unsignedWait) {
    if (unsignedWait) {
        const uint64_t t =
            static_cast<uint64_t>(static_cast<uint32_t>(timeout)) * static_cast<uint64_t>(factor);
        const uint32_t capped =
            static_cast<uint32_t>(std::min<uint64_t>(t, std::numeric_limits<uint32_t>::max()));
        return static_cast<int32_t>(capped);
    }
    const int64_t t = static_cast<int64_t>(timeout) * factor;
    return static_cast<int32_t>(
        std::clamp<int64_t>(t, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
}

int RunFirmSegment(FirmCarrier& carrier, uint32_t vcid, const uint8_t* data, int32_t size, int32_t segment,
                   const uint8_t* trailer, int32_t trailerLen, FirmTally* tally) {
    const OperationScope operation;
    const FirmHeaderChoice header = ChooseFirmHeader(vcid, segment, trailerLen);
    const int type = header.type;
    const int hl = header.length;

    uint8_t chunk[kFirmChunkBufSize] = {};
    carrier.BeginSegment(chunk, hl + kFirmChunkData);

    if (size < 1 || size > kFirmSegmentMax) return carrier.RefuseSize(size);
    // A trailer block travels in one chunk of 1024 bytes; a longer one would
    // run past the chunk body, so the upload is refused instead.
    if (FirmHeaderHasTrailer(type) && trailerLen > kFirmChunkData) return carrier.RefuseSize(trailerLen);

    FirmTally own;
    if (tally == nullptr) {
        own.totalBytes = size + (FirmHeaderHasTrailer(type) ? trailerLen : 0);
        own.totalChunks = SegmentChunks(vcid, size, segment, trailerLen);
        StartHostReports(own);
        tally = &own;
    }
    FirmProgressObserver* const observer = GetFirmProgressObserver();
    const bool reporting = observer != nullptr || tally->host.callback != nullptr;

    if (const int rc = carrier.Open(); rc != 0) return rc;
    const int32_t timeout = carrier.Timeout();

    if (FirmHeaderHasTrailer(type)) {
        MakeFirmHeader(chunk, type, 0, 0, 1, trailerLen, segment, 0);
        std::memcpy(chunk + hl, trailer, static_cast<size_t>(trailerLen));
        if (int rc = 0; !carrier.Exchange(FirmChunkRole::kTrailer, timeout, &rc)) {
            carrier.Close();
            return rc;
        }
        tally->bytesAcked += trailerLen;
        if (reporting) Report(observer, carrier, *tally, segment, FirmChunkRole::kTrailer, 0);
        std::memset(chunk, 0, sizeof chunk);
    }

    int32_t offset = 0;
    uint16_t seq = 0;
    while (size - offset > kFirmChunkData) {
        // The only place between chunks where a cancel is seen: not before
        // the trailer chunk and not before the last chunk.
        if (!Continuing()) {
            carrier.Close();
            return carrier.Cancelled();
        }
        MakeFirmHeader(chunk, type, seq, 1, 0, kFirmChunkData, segment, 0);
        std::memcpy(chunk + hl, data + offset, kFirmChunkData);
        if (int rc = 0; !carrier.Exchange(FirmChunkRole::kData, timeout, &rc)) {
            carrier.Close();
            return rc;
        }
        tally->bytesAcked += kFirmChunkData;
        if (reporting) Report(observer, carrier, *tally, segment, FirmChunkRole::kData, seq);
        offset += kFirmChunkData;
        ++seq;
    }

    // The last chunk: the bytes after its data stay 0xFF.
    std::memset(chunk, 0xFF, sizeof chunk);
    const int32_t r = size - offset;
    const uint32_t crc = FirmHeaderHasCrc(type) ? CalcCRC32(data, size) : 0;
    MakeFirmHeader(chunk, type, seq, 0, 0, r, segment, crc);
    std::memcpy(chunk + hl, data + offset, static_cast<size_t>(r));
    int xrc = 0;
    const bool answered =
        carrier.Exchange(FirmChunkRole::kLast, carrier.ScaleTimeout(timeout, LastChunkFactor(type)), &xrc);
    carrier.Close();
    if (!answered) return xrc;
    const int rc = carrier.Finish();
    tally->bytesAcked += r;
    if (reporting) Report(observer, carrier, *tally, segment, FirmChunkRole::kLast, seq);
    return rc;
}

int RunFirmPlan(FirmCarrier& carrier, uint32_t vcid, uint8_t* image, int32_t* cmdLen) {
    const OperationScope operation;
    ArmContinue();
    int32_t trailerLen[2];
    const int32_t size = *cmdLen;
    const int32_t m = SplitFirmImage(vcid, size, image, trailerLen);
    *cmdLen = m;

    // A trailer block that cannot travel in its chunk, or that would be read
    // from outside the image, refuses the whole upload before any segment.
    if (const int32_t bad = CheckFirmTrailers(size, m, trailerLen); bad != 0) return carrier.RefuseSize(bad);

    FirmTally tally;
    StartHostReports(tally);
    if (m <= kFirmSegmentMax) {
        tally.totalBytes = int64_t{std::max(m, 0)} + std::max(trailerLen[0], 0);
        tally.totalChunks = SegmentChunks(vcid, m, trailerLen[0] != 0 ? 1 : -1, trailerLen[0]);
        const uint8_t* trailer = trailerLen[0] > 0 ? image + m : nullptr;
        return RunFirmSegment(carrier, vcid, image, m, trailerLen[0] != 0 ? 1 : -1, trailer, trailerLen[0],
                              &tally);
    }

    tally.segmentCount = (m + kFirmSegmentMax - 1) / kFirmSegmentMax;
    tally.totalBytes = int64_t{m} + std::max(trailerLen[0], 0) + std::max(trailerLen[1], 0);
    for (int k = 1; k <= tally.segmentCount; ++k) {
        const int32_t segBytes = std::min<int32_t>(m - (k - 1) * kFirmSegmentMax, kFirmSegmentMax);
        tally.totalChunks += SegmentChunks(vcid, segBytes, k, FirmTrailerOfSegment(trailerLen, k));
    }

    carrier.SaveCapacities();
    int k = 1;
    int64_t moveOffset = kFirmSegmentMax;
    int64_t remaining = m;
    // The trailer region begins at the main length; the second block follows
    // the first (a negative first length moves it back, as devices expect).
    int64_t trailerOffset = m;
    int32_t segSize = kFirmSegmentMax;
    for (;;) {
        *cmdLen = segSize;
        const int32_t t = FirmTrailerOfSegment(trailerLen, k);
        tally.segmentIndex = k;
        const int rc = RunFirmSegment(carrier, vcid, image, segSize, k,
                                      t > 0 ? image + trailerOffset : nullptr, t, &tally);
        if (rc != 0 || segSize < kFirmSegmentMax) return rc;
        remaining -= kFirmSegmentMax;
        if (remaining == 0) return 0;
        // Segment k + 1 lies at k * 0xD0000, beyond every byte a copy writes,
        // so source and destination never overlap.
        const int32_t next = static_cast<int32_t>(std::min<int64_t>(remaining, kFirmSegmentMax));
        std::memcpy(image, image + moveOffset, static_cast<size_t>(next));
        trailerOffset += t;
        moveOffset += kFirmSegmentMax;
        carrier.RestoreCapacities();
        ++k;
        segSize = next;
    }
}

}  // namespace devcmd
