/*
 * Holds the one process-wide callback and context pair that TraceFrame reads without a lock.
 */
#include "protocol/trace.h"

namespace devcmd {

namespace trace_detail {
FrameTraceFn gFn = nullptr;
void* gContext = nullptr;
}  // namespace trace_detail

void SetFrameTrace(FrameTraceFn fn, void* context) {
    trace_detail::gContext = context;
    trace_detail::gFn = fn;
}

}  // namespace devcmd
