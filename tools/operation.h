// Running one library operation under the tool's Ctrl-C handling.
#pragma once

#include <cstdint>
#include <functional>

#include "tools/json.h"

namespace devcmd::tool {

struct OpResult {
    int32_t result = 0;         // the library's result; 91001 after a cancel
    int32_t libraryResult = 0;  // what the library itself returned
    bool cancelled = false;     // a cancel was asked for before or during the call
    double elapsedMs = 0;
};

// Calls op unless a cancel is already pending (then it is not called and the
// result is 91001). A cancel asked for while op ran makes the result 91001
// even when the library returned 0: it may have come after the last step, but
// the user stopped the job and is told so.
OpResult RunOperation(const std::function<int32_t()>& op);

// The fields every operation's JSON report begins with: "ok", "result",
// "cancelled" and "libraryResult" after a cancel, and "elapsedMs".
void SetOutcome(Json& doc, bool ok, const OpResult& r);

}  // namespace devcmd::tool
