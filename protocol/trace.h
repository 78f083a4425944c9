// Frame tracing for a host tool that shows what goes on the wire.
//
// An internal C++ interface beside the C one, like the upload progress
// observer: a tool built on the internal library registers a function here
// before it calls an operation. None is registered by default; the exchange
// engines then pay one pointer test per frame.
//
// The function is called on the thread that runs the exchange, synchronously,
// right after a frame was sent and right after a frame (or serial packet)
// arrived, before it is checked. It must return quickly and must not start
// another library operation. Registering is not synchronised with a running
// operation: register before it starts and unregister after it returned.
#pragma once

#include <cstddef>
#include <cstdint>

namespace devcmd {

struct FrameTrace {
    bool sent = false;              // true: host to device; false: device to host
    bool serial = false;            // the carrier: serial packet or UDP datagram
    const uint8_t* data = nullptr;  // the bytes as they went on the wire (serial: escaped,
    size_t length = 0;              // without the terminator)
    uint32_t vcid = 0;              // VCID of the command this exchange carries
    int64_t attempt = 1;            // 1-based; above 1 a resend
    int32_t target = 0;             // index of the device in a many-device exchange
};

using FrameTraceFn = void (*)(const FrameTrace& frame, void* context);

// Registers the function (nullptr, the default, turns tracing off). The
// library keeps the pointers, not what they point to.
void SetFrameTrace(FrameTraceFn fn, void* context);

namespace trace_detail {
extern FrameTraceFn gFn;
extern void* gContext;
}  // namespace trace_detail

// For the engines: reports one frame when tracing is on.
inline void TraceFrame(const FrameTrace& frame) {
    if (trace_detail::gFn != nullptr) trace_detail::gFn(frame, trace_detail::gContext);
}

}  // namespace devcmd
