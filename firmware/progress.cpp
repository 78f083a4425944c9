#include "firmware/progress.h"

namespace devcmd {

namespace {
// Plain pointer: registered by the host tool before an upload, read by the
// upload's own thread only.
FirmProgressObserver* gObserver = nullptr;
}  // namespace

void SetFirmProgressObserver(FirmProgressObserver* observer) {
    gObserver = observer;
}

FirmProgressObserver* GetFirmProgressObserver() {
    return gObserver;
}

}  // namespace devcmd
