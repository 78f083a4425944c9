#include "tools/progress_bar.h"

#include <algorithm>
#include <cmath>

#include "tools/library_surface.h"
#include "tools/platform.h"

namespace devcmd::tool {

// MiB is the largest unit, so 1536 gives "1.5 KiB" and 3 GiB gives "3072.00 MiB".
std::string FormatBytes(double bytes) {
    char buf[32];
    if (bytes < 1024) {
        std::snprintf(buf, sizeof buf, "%.0f B", bytes);
    } else if (bytes < 1024.0 * 1024) {
        std::snprintf(buf, sizeof buf, "%.1f KiB", bytes / 1024);
    } else {
        std::snprintf(buf, sizeof buf, "%.2f MiB", bytes / (1024.0 * 1024));
    }
    return buf;
}

std::string FormatBytePair(double done, double total) {
    // The total alone picks the unit, so the unit stays put while the done figure grows: 314573 of
    // 2097152 bytes reads "0.30/2.00 MiB", not a KiB figure beside a MiB one.
    double unit = 1;
    const char* name = "B";
    if (total >= 1024.0 * 1024) {
        unit = 1024.0 * 1024;
        name = "MiB";
    } else if (total >= 1024) {
        unit = 1024;
        name = "KiB";
    }
    char buf[64];
    if (unit == 1) {
        std::snprintf(buf, sizeof buf, "%.0f/%.0f %s", done, total, name);
    } else {
        std::snprintf(buf, sizeof buf, unit == 1024 ? "%.1f/%.1f %s" : "%.2f/%.2f %s", done / unit,
                      total / unit, name);
    }
    return buf;
}

std::string FormatElapsed(double seconds) {
    if (!std::isfinite(seconds) || seconds < 0 || seconds >= 1) return FormatDuration(seconds);
    char buf[32];
    std::snprintf(buf, sizeof buf, seconds < 0.01 ? "%.1f ms" : "%.0f ms", seconds * 1000);
    return buf;
}

std::string FormatDuration(double seconds) {
    if (!std::isfinite(seconds) || seconds < 0) return "--";
    char buf[32];
    if (seconds < 60) {
        std::snprintf(buf, sizeof buf, "%.1f s", seconds);
        return buf;
    }
    // Rounding to whole seconds comes before the split into fields, so that a carry reaches the
    // minutes and hours: 119.6 becomes 120 and prints "2:00", and 3599.7 prints "1:00:00".
    const long s = std::lround(seconds);
    if (s >= 3600) {
        std::snprintf(buf, sizeof buf, "%ld:%02ld:%02ld", s / 3600, (s / 60) % 60, s % 60);
    } else {
        std::snprintf(buf, sizeof buf, "%ld:%02ld", s / 60, s % 60);
    }
    return buf;
}

std::string RenderProgressLine(const ProgressLine& l, int width) {
    width = std::max(width, 40);
    // A total of 0 counts as no progress, which avoids the division, and the clamp keeps the bar's
    // fill count between 0 and barWidth.
    const double frac =
        l.bytesTotal > 0 ? std::clamp(static_cast<double>(l.bytesDone) / l.bytesTotal, 0.0, 1.0) : 0.0;
    // The rate is the average since the start, not a recent speed: 5 of 20 MiB after 10 s gives
    // 0.5 MiB/s and 30 s left.
    const double rate = l.elapsedSec > 0 ? l.bytesDone / l.elapsedSec : 0;
    const double left = rate > 0 ? (l.bytesTotal - l.bytesDone) / rate : -1;
    std::string label = l.label;
    const std::string bytes =
        FormatBytePair(static_cast<double>(l.bytesDone), static_cast<double>(l.bytesTotal));
    char buf[200];
    // The full line; on a narrow terminal the same figures in short words.
    // The choice rests on the width alone, so that the bar keeps its size
    // from one drawing to the next.
    const bool compact = width < 110;
    {
        std::string when;
        // Once a state is set, the time taken replaces the rate and the time left.
        if (!l.state.empty()) {
            when = l.state + " in " + FormatDuration(l.elapsedSec);
        } else if (rate > 0 && compact) {
            char r[48];
            const bool mib = rate >= 1024.0 * 1024;
            const double value = mib ? rate / (1024.0 * 1024) : rate / 1024;
            // One decimal below 10 and none above keeps the figure short: "1.5M/s", but "200K/s".
            std::snprintf(r, sizeof r, value < 10 ? "%.1f%s" : "%.0f%s", value, mib ? "M/s" : "K/s");
            std::string t = r;
            std::snprintf(r, sizeof r, left < 10 ? " ETA %.1fs" : " ETA %.0fs", left);
            t += r;
            std::snprintf(r, sizeof r, "%s", t.c_str());
            when = r;
        } else if (rate > 0) {
            when = FormatBytes(rate) + "/s  " + FormatDuration(left) + " left";
        } else {
            when = "starting";
        }
        if (compact) {
            std::snprintf(buf, sizeof buf, " %3.0f%% %s c%lld/%lld s%d/%d %s", frac * 100, bytes.c_str(),
                          static_cast<long long>(l.chunksDone), static_cast<long long>(l.chunksTotal),
                          l.segment, l.segments, when.c_str());
        } else {
            std::snprintf(buf, sizeof buf, " %3.0f%% %s  chunk %lld/%lld  seg %d/%d  %s", frac * 100,
                          bytes.c_str(), static_cast<long long>(l.chunksDone),
                          static_cast<long long>(l.chunksTotal), l.segment, l.segments, when.c_str());
        }
        // The figures are formatted before the label because their length decides how much room
        // the label gets. The 3 taken off below stands for " [" and "]". With width 100 and a tail
        // of 50 characters, 100 - 50 - 8 - 3 = 39, which the compact limit lowers to 24.
        const std::string tail = buf;
        // A bar of fixed width per mode, so that it does not change size
        // while the figures after it grow.
        const int barWidth = compact ? 8 : 24;
        // The label gets the room the figures leave, and loses its first
        // word (the carrier: "udp", "remote") before anything is cut from
        // what tells the devices apart (an address, a port).
        const size_t room = static_cast<size_t>(
            std::clamp(width - static_cast<int>(tail.size()) - barWidth - 3, 12, compact ? 24 : 40));
        if (label.size() > room) {
            const size_t space = label.find(' ');
            if (space != std::string::npos && label.size() - space - 1 <= room)
                label = label.substr(space + 1);
        }
        if (label.size() > room) label = label.substr(0, room - 1) + "~";
        // Rounding down keeps the last cell empty until the upload is complete: 0.999 of 24 cells
        // fills 23.
        const int filled = static_cast<int>(std::floor(frac * barWidth));
        std::string out = label + " [";
        out.append(static_cast<size_t>(filled), '#');
        out.append(static_cast<size_t>(barWidth - filled), '.');
        out += ']';
        out += tail;
        // The label's minimum of 12 can push the line past the width. Draw() counts one terminal
        // row per line, so a wrapped line would upset its way back up.
        if (static_cast<int>(out.size()) > width) out.resize(static_cast<size_t>(width));
        return out;
    }
}

ProgressDisplay::ProgressDisplay(FILE* out, bool enabled)
    : out_(out), enabled_(enabled && out != nullptr && platform::PrepareRedraw(out)) {}

// The stream is not closed here, but it must still be open when the object goes. After an explicit
// Finish() this second call does nothing.
ProgressDisplay::~ProgressDisplay() {
    Finish();
}

void ProgressDisplay::Draw(const std::vector<ProgressLine>& lines, bool force) {
    if (!enabled_) return;
    const int64_t now = MonoNowNs();
    if (!force && drawnLines_ != 0 && now - lastDrawNs_ < 100'000'000) return;
    lastDrawNs_ = now;
    int width = 100;
    if (const int columns = platform::TerminalColumns(out_); columns > 0) width = columns - 1;
    std::string text;
    // Back to the first line of the previous drawing, then overwrite each line.
    if (drawnLines_ > 1) text += "\033[" + std::to_string(drawnLines_ - 1) + "A";
    text += '\r';
    for (size_t k = 0; k < lines.size(); ++k) {
        if (k) text += '\n';
        text += RenderProgressLine(lines[k], width);
        text += "\033[K";
    }
    std::fputs(text.c_str(), out_);
    std::fflush(out_);
    drawnLines_ = static_cast<int>(lines.size());
}

void ProgressDisplay::Finish() {
    if (!enabled_ || drawnLines_ == 0) return;
    std::fputc('\n', out_);
    std::fflush(out_);
    drawnLines_ = 0;
}

}  // namespace devcmd::tool
