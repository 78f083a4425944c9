// The results table: rows as the cases add them, and the table printed at
// the end with each target's verdict.

#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "bench/driver/results.h"

namespace devcmd::bench {

std::string Fmt(const char* fmt, double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, fmt, v);
    return buf;
}

// A simulated device's own processor time per chunk, in microseconds: what
// it spends beyond a responder that only receives and answers, on the same
// uploads. The rest (the receive, the send, being woken) is the kernel's and
// is charged to any device process alike. -1 when either was not measured.
double OwnCpuUs(const std::vector<double>& device, const std::vector<double>& responder) {
    if (device.empty() || responder.empty()) return -1;
    const double own = (Median(device) - Median(responder)) / 1000.0;
    return own > 0 ? own : 0;
}

std::vector<Row> gRows;
std::vector<std::string> gNotes;

void AddRow(Row r) {
    if (r.limit >= 0) r.verdict = r.ratio >= 0 && r.ratio <= r.limit ? 1 : 0;
    if (r.valueLimit >= 0) r.verdict = r.value >= 0 && r.value <= r.valueLimit ? 1 : 0;
    std::printf("  -> %s: devcmd %s, peer %s", r.id.c_str(), r.devcmd.c_str(), r.peer.c_str());
    if (r.ratio >= 0) std::printf(", ratio %.2f", r.ratio);
    std::printf("\n");
    std::fflush(stdout);
    gRows.push_back(std::move(r));
}

std::string Us(double ns) {
    return Fmt("%.1f us", ns / 1000.0);
}
std::string Secs(double ns) {
    return Fmt("%.3f s", ns / 1e9);
}

std::string Before(const std::string& what, double ratio) {
    return "; before: " + what + (ratio >= 0 ? Fmt(" (ratio %.2f)", ratio) : "");
}

namespace {

std::string MachineLine() {
    utsname u{};
    uname(&u);
    std::string cpu = "?";
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("model name", 0) == 0) {
            cpu = line.substr(line.find(':') + 2);
            break;
        }
    }
    const long cores = sysconf(_SC_NPROCESSORS_ONLN);
    const long memMiB = sysconf(_SC_PHYS_PAGES) / 1024 * sysconf(_SC_PAGESIZE) / 1024;
    return cpu + ", " + std::to_string(cores) + " cores, " + std::to_string(memMiB / 1024) + " GiB, Linux " +
           u.release;
}

}  // namespace

void PrintTable() {
    std::printf("\n== devcmd benchmarks: %s ==\n", MachineLine().c_str());
    std::printf("%-5s %-54s %14s %18s %7s %-10s %s\n", "case", "what", "devcmd", "peer", "ratio", "target",
                "met");
    bool all = true;
    for (const Row& r : gRows) {
        const std::string ratio = r.ratio >= 0 ? Fmt("%.2f", r.ratio) : "-";
        std::string met;
        if (r.verdict >= 0) {
            met = r.verdict == 1 ? "yes" : "NO";
            all = all && r.verdict == 1;
        }
        std::printf("%-5s %-54s %14s %18s %7s %-10s %s\n", r.id.c_str(), r.what.c_str(), r.devcmd.c_str(),
                    r.peer.c_str(), ratio.c_str(), r.target.c_str(), met.c_str());
        if (!r.note.empty()) std::printf("     %s\n", r.note.c_str());
    }
    for (const std::string& n : gNotes) std::printf("note: %s\n", n.c_str());
    std::printf("targets: %s\n", all ? "all met" : "NOT all met");
}

}  // namespace devcmd::bench
