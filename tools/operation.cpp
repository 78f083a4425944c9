/*
 * Runs a callable under the tool's cancel handling and turns its outcome into JSON fields; both
 * codes stay in the result, so a report can show what the library returned despite a cancel.
 */
#include "tools/operation.h"

#include "tools/cancel.h"
#include "tools/library_surface.h"
#include "tools/report.h"

namespace devcmd::tool {

OpResult RunOperation(const std::function<int32_t()>& op) {
    OpResult r;
    if (CancelWatch::Requested()) {
        r.result = r.libraryResult = kCancelCode;
        r.cancelled = true;
        return r;
    }
    const int64_t start = MonoNowNs();
    r.result = r.libraryResult = op();
    r.elapsedMs = static_cast<double>(MonoNowNs() - start) / 1e6;
    // Checked again because a cancel may arrive during op; libraryResult keeps op's own code.
    if (CancelWatch::Requested()) {
        r.cancelled = true;
        r.result = kCancelCode;
    }
    return r;
}

void SetOutcome(Json& doc, bool ok, const OpResult& r) {
    doc.Set("ok", ok);
    doc.Set("result", r.result);
    if (r.cancelled) {
        doc.Set("cancelled", true);
        doc.Set("libraryResult", r.libraryResult);
    }
    doc.Set("elapsedMs", r.elapsedMs);
}

}  // namespace devcmd::tool
