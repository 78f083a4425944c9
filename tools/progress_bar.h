// Progress bars for uploads: one line per device (or one aggregate line for
// many devices), redrawn in place on a terminal and not drawn at all when the
// stream is not one.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace devcmd::tool {

// What one line shows.
struct ProgressLine {
    std::string label;       // "udp 127.0.0.1:50100", a MAC, "8 devices"
    int64_t bytesDone = 0;   // image bytes accepted so far
    int64_t bytesTotal = 0;  // image bytes to send
    int64_t chunksDone = 0;
    int64_t chunksTotal = 0;
    int segment = 0;  // current segment, 1-based (0: not started)
    int segments = 0;
    double elapsedSec = 0;  // since the upload started
    std::string state;      // "" while running; "done", "failed 90062", ...
};

// Formats one line to fit `width` columns (at least 40 are used): label,
// bar, percentage, bytes, chunks, segment, rate and time left.
std::string RenderProgressLine(const ProgressLine& line, int width);

// "1.5 MiB", "812 B"; "0.30/2.00 MiB" (both in the unit of the total);
// "4.2 s", "1:23", "1:02:03".
std::string FormatBytes(double bytes);
std::string FormatBytePair(double done, double total);
std::string FormatDuration(double seconds);
// How long a finished job took, at a precision that says something for short
// ones too: "7.3 ms", "412 ms", then as FormatDuration ("4.2 s").
std::string FormatElapsed(double seconds);

class ProgressDisplay {
  public:
    // With enabled false every call is a no-op; callers decide (a terminal
    // for "auto").
    ProgressDisplay(FILE* out, bool enabled);
    ~ProgressDisplay();
    ProgressDisplay(const ProgressDisplay&) = delete;
    ProgressDisplay& operator=(const ProgressDisplay&) = delete;

    bool Enabled() const { return enabled_; }
    // Redraws the lines in place; redraws come at most every 100 ms unless
    // `force` (the first and the final drawing are always forced).
    void Draw(const std::vector<ProgressLine>& lines, bool force = false);
    // Leaves the last drawing on screen and moves below it.
    void Finish();

  private:
    FILE* out_;
    bool enabled_;
    int drawnLines_ = 0;
    int64_t lastDrawNs_ = 0;
};

}  // namespace devcmd::tool
