// The chunk stream of one segment and the walk of an upload's segment plan,
// which every firmware upload runs through its uploader.
#include "firmware/chunk_stream.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "core/resends.h"
#include "core/state.h"

namespace devcmd {

namespace {

// Calls the host's progress callback after a chunk that at least one device
// accepted.
void Report(const FirmUploader& uploader, FirmTally& tally) {
    const int active = uploader.ActiveTargets();
    if (tally.host.callback == nullptr || active <= 0) return;
    FirmUpProgress h{};
    h.size = sizeof h;
    h.devices = active;
    h.bytesDone = tally.bytesAcked;
    h.bytesTotal = tally.totalBytes;
    h.segment = tally.segmentIndex;
    h.segments = tally.segmentCount;
    h.chunk = ++tally.chunksAcked;
    h.chunks = tally.totalChunks;
    h.resends = static_cast<int32_t>(Resends() - tally.resendsAtStart);
    h.targets = uploader.Targets();
    tally.host.callback(&h, tally.host.context);
}

// Takes the host's callback for an upload that begins now.
void StartHostReports(FirmTally& tally) {
    tally.host = GetFirmHostProgress();
    tally.resendsAtStart = Resends();
}

}  // namespace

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

int RunFirmSegment(FirmUploader& uploader, const FirmSegmentPlan& seg, const uint8_t* data,
                   const uint8_t* trailer, FirmTally* tally) {
    const OperationScope operation;
    const int type = seg.headerType;
    const int hl = seg.headerLength;
    const int32_t size = seg.size;
    const int32_t segment = seg.number;

    uint8_t chunk[kFirmChunkBufSize] = {};
    uploader.BeginSegment(chunk, seg.chunkLen);
    if (seg.refusal != 0) return uploader.RefuseSize(seg.refusalValue);

    FirmTally own;
    if (tally == nullptr) {
        own.totalBytes = int64_t{size} + seg.trailerLen;
        own.totalChunks = seg.chunks;
        StartHostReports(own);
        tally = &own;
    }
    if (const int rc = uploader.Open(); rc != 0) return rc;
    const int32_t timeout = uploader.Timeout();

    if (seg.trailerLen > 0) {
        MakeFirmHeader(chunk, type, 0, 0, 1, seg.trailerLen, segment, 0);
        std::memcpy(chunk + hl, trailer, static_cast<size_t>(seg.trailerLen));
        if (int rc = 0; !uploader.Exchange(FirmChunkRole::kTrailer, timeout, &rc)) {
            uploader.Close();
            return rc;
        }
        tally->bytesAcked += seg.trailerLen;
        Report(uploader, *tally);
        std::memset(chunk, 0, sizeof chunk);
    }

    int32_t offset = 0;
    uint16_t seq = 0;
    while (size - offset > kFirmChunkData) {
        // The only place between chunks where a cancel is seen: not before
        // the trailer chunk and not before the last chunk.
        if (!Continuing()) {
            uploader.Close();
            return uploader.Cancelled();
        }
        MakeFirmHeader(chunk, type, seq, 1, 0, kFirmChunkData, segment, 0);
        std::memcpy(chunk + hl, data + offset, kFirmChunkData);
        if (int rc = 0; !uploader.Exchange(FirmChunkRole::kData, timeout, &rc)) {
            uploader.Close();
            return rc;
        }
        tally->bytesAcked += kFirmChunkData;
        Report(uploader, *tally);
        offset += kFirmChunkData;
        ++seq;
    }

    // The last chunk: the bytes after its data stay 0xFF.
    std::memset(chunk, 0xFF, sizeof chunk);
    const int32_t r = size - offset;
    MakeFirmHeader(chunk, type, seq, 0, 0, r, segment, seg.crcSent ? seg.crc : 0);
    std::memcpy(chunk + hl, data + offset, static_cast<size_t>(r));
    int xrc = 0;
    const bool answered =
        uploader.Exchange(FirmChunkRole::kLast, uploader.ScaleTimeout(timeout, seg.lastChunkFactor), &xrc);
    uploader.Close();
    if (!answered) return xrc;
    const int rc = uploader.Finish();
    tally->bytesAcked += r;
    Report(uploader, *tally);
    return rc;
}

int RunFirmSegment(FirmUploader& uploader, uint32_t vcid, const uint8_t* data, int32_t size, int32_t segment,
                   const uint8_t* trailer, int32_t trailerLen, FirmTally* tally) {
    return RunFirmSegment(uploader,
                          PlanFirmSegment(vcid, data, size, segment, trailerLen, PlanCrc::kWhereSent), data,
                          trailer, tally);
}

int RunFirmPlan(FirmUploader& uploader, uint32_t vcid, uint8_t* image, int32_t* cmdLen) {
    const OperationScope operation;
    ArmContinue();
    const FirmPlan plan = PlanFirmUpload(vcid, image, *cmdLen);
    *cmdLen = plan.mainLength;
    if (plan.refusal != 0) return uploader.RefuseSize(plan.refusalValue);

    FirmTally tally;
    StartHostReports(tally);
    tally.segmentCount = plan.segmentCount;
    tally.totalBytes = plan.totalBytes;
    tally.totalChunks = static_cast<int32_t>(plan.totalChunks);
    if (plan.segmentCount > 1) uploader.SaveCapacities();
    for (int k = 1;; ++k) {
        const FirmSegmentPlan seg = plan.Segment(k, PlanCrc::kWhereSent);
        if (k > 1) {
            // Segment k lies at (k - 1) * 0xD0000, beyond every byte a copy
            // writes, so source and destination never overlap.
            std::memcpy(image, image + seg.imageOffset, static_cast<size_t>(seg.size));
            uploader.RestoreCapacities();
        }
        *cmdLen = seg.size;
        tally.segmentIndex = k;
        const uint8_t* trailer = seg.trailerLen > 0 ? image + seg.trailerOffset : nullptr;
        const int rc = RunFirmSegment(uploader, seg, image, trailer, &tally);
        if (rc != 0 || k == plan.segmentCount) return rc;
    }
}

}  // namespace devcmd
