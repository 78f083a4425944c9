// The single-device uploader: one chunk request per segment, judged by the
// status byte of its answer.
#include "firmware/single_uploader.h"

#include "core/state.h"

namespace devcmd {

void SingleUploader::BeginSegment(uint8_t* chunk, int32_t chunkLen) {
    capacity_ = up_.respLen;
    failed_ = false;
    chunk_.vcid = up_.vcid;
    chunk_.cmd = chunk;
    chunk_.cmdLen = chunkLen;
    chunk_.resp = up_.resp;
    chunk_.respLen = capacity_;
    chunk_.retry = up_.retry;
    chunk_.timeout = up_.timeout;
    chunk_.reserved = up_.reserved;
}

int SingleUploader::RefuseSize(int32_t shown) {
    failed_ = true;
    SetErr(kErrFirmSize, MSG_FIRM_SIZE, shown);
    return kErrFirmSize;
}

bool SingleUploader::Exchange(FirmChunkRole role, int32_t timeout, int* result) {
    chunk_.timeout = timeout;
    if (const int rc = link_.Exchange(&chunk_); rc != 0) {
        failed_ = true;
        *result = rc;
        return false;
    }
    // The last chunk's status is judged by Finish(), after the segment let go
    // of what it held, and with its own message.
    if (role == FirmChunkRole::kLast) return true;
    if (chunk_.resp[0] != 0) {
        failed_ = true;
        SetErr(kErrFirmChunk, MSG_FIRM_CHUNK);
        *result = kErrFirmChunk;
        return false;
    }
    chunk_.respLen = capacity_;
    return true;
}

int SingleUploader::Cancelled() {
    failed_ = true;
    return kErrCancelled;
}

int SingleUploader::Finish() {
    up_.respLen = chunk_.respLen;
    if (chunk_.resp[0] != 0) {
        failed_ = true;
        SetErr(kErrFirmChunk, MSG_FIRM_LAST_CHUNK);
        return kErrFirmChunk;
    }
    return 0;
}

}  // namespace devcmd
