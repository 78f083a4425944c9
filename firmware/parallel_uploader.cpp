// The parallel uploader: one parallel exchange per chunk, and the result
// entries that decide who takes part in the next one.
#include "firmware/parallel_uploader.h"

#include <algorithm>
#include <cstdint>
#include <new>

#include "core/state.h"

namespace devcmd {

ParallelUploader::ParallelUploader(ParaCmdReq& upload, ParaChunkLink& link)
    : up_(upload), link_(link), count_(std::max(upload.count, 0)) {
    if (count_ <= kFirmStackTargets) {
        capacity_ = stackCapacity_;
        saved_ = stackSaved_;
    } else {
        const size_t n = static_cast<size_t>(count_);
        // Two tables of n: on a 32-bit host a count near its limit would
        // overflow the size, which the array allocation then refuses by throwing.
        if (n > SIZE_MAX / (2 * sizeof(int32_t))) return;
        heap_.reset(new (std::nothrow) int32_t[2 * n]);
        if (!heap_) return;
        capacity_ = heap_.get();
        saved_ = capacity_ + n;
    }
}

void ParallelUploader::SaveCapacities() {
    std::copy_n(up_.respLenList, count_, saved_);
}

void ParallelUploader::RestoreCapacities() {
    std::copy_n(saved_, count_, up_.respLenList);
}

void ParallelUploader::BeginSegment(uint8_t* chunk, int32_t chunkLen) {
    std::copy_n(up_.respLenList, count_, capacity_);
    chunk_ = up_;
    chunk_.cmd = chunk;
    chunk_.cmdLen = chunkLen;
}

void ParallelUploader::SetAllResults(int32_t code) {
    std::fill_n(up_.resultList, count_, code);
}

int ParallelUploader::RefuseSize(int32_t shown) {
    SetErr(kErrFirmSize, MSG_FIRM_SIZE, shown);
    SetAllResults(kErrFirmSize);
    return kErrFirmSize;
}

int ParallelUploader::Open() {
    const int rc = link_.Start();
    if (rc != 0) SetAllResults(rc);
    return rc;
}

void ParallelUploader::StatusPass() {
    // Every target, also those left out of the exchange: their buffers keep
    // their last answer, so a device that rejected a chunk is marked again at
    // every pass. A buffer without room for a status byte holds none.
    for (int i = 0; i < count_; ++i) {
        const uint8_t* resp = up_.respList[i];
        if (resp != nullptr && capacity_[i] > 0 && resp[0] != 0) {
            SetErr(kErrFirmChunk, MSG_FIRM_CHUNK);
            up_.resultList[i] = kErrFirmChunk;
        }
    }
}

void ParallelUploader::ResetLengths() {
    std::copy_n(capacity_, count_, up_.respLenList);
}

bool ParallelUploader::AllFailed() const {
    return std::all_of(up_.resultList, up_.resultList + count_, [](int32_t r) { return r != 0; });
}

bool ParallelUploader::AnyFailed() const {
    return std::any_of(up_.resultList, up_.resultList + count_, [](int32_t r) { return r != 0; });
}

int ParallelUploader::EndCode() const {
    if (const int32_t recorded = LastErrCode(); recorded != 0) return recorded;
    const int32_t* first =
        std::find_if(up_.resultList, up_.resultList + count_, [](int32_t r) { return r != 0; });
    return first == up_.resultList + count_ ? 0 : *first;
}

bool ParallelUploader::Exchange(FirmChunkRole role, int32_t timeout, int* result) {
    chunk_.timeout = timeout;
    ArmContinue();
    if (const int rc = link_.Exchange(&chunk_); rc != 0) {
        // The exchange failed as a whole (a device that never answered, a
        // cancel, an early failure): no status pass for this chunk.
        const int32_t recorded = LastErrCode();
        *result = recorded != 0 ? recorded : rc;
        return false;
    }
    StatusPass();
    if (role == FirmChunkRole::kLast) return true;
    // No device left to send to (with no devices at all, at once).
    if (AllFailed()) {
        *result = EndCode();
        return false;
    }
    ResetLengths();
    return true;
}

int ParallelUploader::Cancelled() {
    SetAllResults(kErrCancelled);
    return kErrCancelled;
}

int ParallelUploader::Finish() {
    return AnyFailed() ? EndCode() : 0;
}

int ParallelUploader::ActiveTargets() const {
    return static_cast<int>(std::count(up_.resultList, up_.resultList + count_, 0));
}

}  // namespace devcmd
