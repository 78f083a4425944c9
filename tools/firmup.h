// Firmware uploads as the tool runs them, shared by `devcmd firmup` and the
// demo: one call that uploads an image to a target with progress bars and
// gives back everything the report needs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/json.h"
#include "tools/operation.h"
#include "tools/report.h"
#include "tools/route_options.h"
#include "tools/upload_plan.h"

namespace devcmd::tool {

struct UploadSettings {
    uint32_t vcid = 0;
    int retry = 2;
    int timeout = 1000;
    int respSize = 4096;
    bool progress = false;  // draw bars on standard error
};

struct UploadOutcome {
    OpResult op;
    bool ok = false;
    ErrorInfo error;                              // when !ok
    std::vector<uint8_t> response;                // last answer body (single device)
    std::vector<int32_t> results;                 // per device (one entry for a single device)
    std::vector<std::vector<uint8_t>> responses;  // per device, parallel only
    std::vector<int64_t> deviceBytes;             // per device, parallel only: image bytes it accepted
    int64_t chunksAcked = 0;
    int64_t bytesAcked = 0;
    int64_t totalBytes = 0;  // the image bytes the plan sends
    int remoteStatus = -1;   // relayed uploads: the last remote status
    Json ToJson(const Target& target) const;
    // Device i of a parallel upload has the whole image: its result is 0 and
    // it accepted every byte. A device can end at 0 short of that when the
    // upload stopped after a segment because another device failed in it.
    bool DeviceComplete(size_t i) const {
        return results[i] == 0 && (i >= deviceBytes.size() || deviceBytes[i] >= totalBytes);
    }
};

// Uploads `image` (a copy is taken: the library rearranges its buffer) to
// `target` with the settings; never throws.
UploadOutcome RunUpload(Target& target, const std::vector<uint8_t>& image, const UploadPlan& plan,
                        const UploadSettings& s);

// One round trip to the target with a small probe command, repeated
// `count` times: the median in milliseconds. A probe that fails ends the
// measurement with its error.
struct ProbeOutcome {
    bool ok = false;
    double medianMs = 0;
    int count = 0;
    ErrorInfo error;
};
ProbeOutcome ProbeRoundTrip(Target& target, uint32_t vcid, int count, int retry, int timeout);

// What a chunk costs beyond a probe's round trip: over serial, the time its
// larger frame takes on the line at the line speed; over UDP nothing.
double SerialLineMsPerChunk(const Target& target, const UploadPlan& plan);

// True when the target is a serial port on a hardware UART (the kernel
// shows a device behind the tty), false for a pseudo-terminal and for UDP.
bool IsRealUart(const Target& target);

}  // namespace devcmd::tool
