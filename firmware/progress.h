// Progress of a firmware upload, for a host tool that draws a progress bar.
//
// This is an internal C++ interface beside the C one: the exported upload
// functions keep their plain signatures, and a tool built on the internal
// library registers an observer here before it calls them. No observer is
// registered by default; the uploads then pay one pointer test per chunk.
//
// The observer is called on the thread that runs the upload, synchronously,
// between chunk exchanges: it must return quickly and must not start another
// library operation. Registering is not synchronised with a running upload;
// register before the upload starts and unregister after it returned.
#pragma once

#include <cstdint>

#include "devcmd.h"

namespace devcmd {

// Which chunk of a segment a report follows.
enum class FirmChunkRole : uint8_t { kTrailer, kData, kLast };

struct FirmProgress {
    int32_t segmentNumber = 0;  // as the chunk headers carry it (-1: single segment, no trailer)
    int segmentIndex = 0;       // 1-based position of the segment in this upload
    int segmentCount = 0;       // segments this upload plans to send
    FirmChunkRole role = FirmChunkRole::kData;
    uint16_t seqNum = 0;     // SeqNum of the chunk just accepted
    int64_t bytesAcked = 0;  // image bytes (main part and trailer blocks) accepted so far
    int64_t totalBytes = 0;  // image bytes the upload sends when nothing fails
    int targets = 1;         // devices addressed (the parallel upload: count)
    int targetsActive = 1;   // devices still taking part after this chunk
};

class FirmProgressObserver {
  public:
    virtual ~FirmProgressObserver() = default;
    // After every chunk that at least one device accepted.
    virtual void OnChunk(const FirmProgress& progress) = 0;
    // The parallel upload: device `target` (its index in the request) dropped
    // out with `code` on the chunk that `progress` describes; it accepted the
    // chunks before that one. Called before OnChunk() for that chunk.
    virtual void OnTargetFailed(int target, int32_t code, const FirmProgress& progress) {
        (void)target;
        (void)code;
        (void)progress;
    }
};

// Registers the observer of every later upload; nullptr (the default) turns
// reporting off. The library keeps the pointer, not the object.
void SetFirmProgressObserver(FirmProgressObserver* observer);
FirmProgressObserver* GetFirmProgressObserver();

// The host's progress callback (FirmUpProgressSetup), as an upload takes it
// at its start: both parts read together, so that a concurrent setup never
// pairs one callback with another's context.
struct FirmHostProgress {
    FirmUpProgressCallback callback = nullptr;
    void* context = nullptr;
};
FirmHostProgress GetFirmHostProgress();

}  // namespace devcmd
