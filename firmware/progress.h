// Progress of a firmware upload: the host's callback (FirmUpProgressSetup,
// include/devcmd.h), which an upload takes at its start and calls on its own
// thread after every chunk that at least one device accepted. Without one
// the uploads pay one pointer test per chunk.
#pragma once

#include <cstdint>

#include "devcmd.h"

namespace devcmd {

// Which chunk of a segment an exchange carries: the trailer block, a data
// chunk, or the last chunk, whose answer the uploader may judge only after
// the segment let go of what it held.
enum class FirmChunkRole : uint8_t { kTrailer, kData, kLast };

// The host's progress callback (FirmUpProgressSetup), as an upload takes it
// at its start: both parts read together, so that a concurrent setup never
// pairs one callback with another's context.
struct FirmHostProgress {
    FirmUpProgressCallback callback = nullptr;
    void* context = nullptr;
};
void SetFirmHostProgress(FirmHostProgress host);
FirmHostProgress GetFirmHostProgress();

}  // namespace devcmd
