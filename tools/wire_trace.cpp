/*
 * Counts frames through a trace function registered with the library and, when asked, prints a
 * line for each. OnFrame updates the one shared State, Install sets its output switches and start
 * time, and the accessors read the counters that Reset clears.
 */
#include "tools/wire_trace.h"

#include <cstdio>
#include <string>

#include "tools/hexdump.h"
#include "tools/library_surface.h"

namespace devcmd::tool {

namespace {

struct State {
    bool print = false;
    bool hex = false;
    int64_t startNs = 0;
    int64_t sent = 0;
    int64_t resends = 0;
    int64_t received = 0;
    char summary[96] = {};
};
State gState;

void OnFrame(const lib::FrameTrace& f, void* context) {
    State& s = *static_cast<State*>(context);
    if (f.sent) {
        ++s.sent;
        // Attempts count from 1, so attempts 1, 2 and 3 of one frame add 3 to sent and 2 here.
        if (f.attempt > 1) ++s.resends;
    } else {
        ++s.received;
    }
    // The counters above are kept even without printing, since Summary needs them.
    if (!s.print) return;
    const double ms = static_cast<double>(MonoNowNs() - s.startNs) / 1e6;
    char line[160];
    std::snprintf(line, sizeof line, "trace %10.3f ms  %s %-6s %5zu bytes  vcid 0x%04x  attempt %lld", ms,
                  f.sent ? "->" : "<-", f.serial ? "serial" : "udp", f.length, f.vcid,
                  static_cast<long long>(f.attempt));
    std::string text = line;
    if (f.target != 0) text += "  device " + std::to_string(f.target);
    text += '\n';
    if (s.hex && f.data != nullptr) text += HexDump(f.data, f.length, "    ");
    std::fputs(text.c_str(), stderr);
}

}  // namespace

void WireTrace::Install(bool print, bool hex) {
    // Asking for the bytes implies the lines they are printed under.
    gState.print = print || hex;
    gState.hex = hex;
    gState.startNs = MonoNowNs();
    lib::SetFrameTrace(OnFrame, &gState);
}

void WireTrace::Uninstall() {
    lib::SetFrameTrace(nullptr, nullptr);
}

void WireTrace::Reset() {
    // The start time stays, so the times in the trace run on across a reset.
    gState.sent = gState.resends = gState.received = 0;
}

int64_t WireTrace::Sent() {
    return gState.sent;
}

int64_t WireTrace::Resends() {
    return gState.resends;
}

int64_t WireTrace::Received() {
    return gState.received;
}

const char* WireTrace::Summary() {
    // The text lives in the shared state: the next call overwrites it, so a caller that keeps it
    // must copy it.
    std::snprintf(gState.summary, sizeof gState.summary, ", %lld attempt%s, %lld resend%s",
                  static_cast<long long>(gState.sent), gState.sent == 1 ? "" : "s",
                  static_cast<long long>(gState.resends), gState.resends == 1 ? "" : "s");
    return gState.summary;
}

}  // namespace devcmd::tool
