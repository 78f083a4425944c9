// The results table of a benchmark run. A case adds one row per figure
// (AddRow prints it at once and sets its verdict from its limit), or a note
// when it could not measure; PrintTable prints them all at the end.
#pragma once

#include <string>
#include <vector>

namespace devcmd::bench {

// One line of the final table.
struct Row {
    std::string id;
    std::string what;
    std::string devcmd;
    std::string peer;
    double ratio = -1;  // < 0: none
    std::string target;
    double limit = -1;  // the ratio must be at most this; < 0: no ratio target
    // A target on a figure rather than a ratio (microseconds): met when
    // value <= valueLimit.
    double value = -1;
    double valueLimit = -1;
    int verdict = -1;  // -1: no target; 0: missed; 1: met (set by AddRow from limit or valueLimit)
    std::string note;
};

extern std::vector<Row> gRows;
extern std::vector<std::string> gNotes;

void AddRow(Row r);
void PrintTable();

std::string Fmt(const char* fmt, double v);
std::string Us(double ns);    // "12.3 us"
std::string Secs(double ns);  // "1.234 s"
// "; before: ..." for a row measured against a baseline too.
std::string Before(const std::string& what, double ratio);
// A simulated device's own processor time per chunk, in microseconds,
// beyond a minimal responder's on the same uploads; -1 when either is missing.
double OwnCpuUs(const std::vector<double>& device, const std::vector<double>& responder);

}  // namespace devcmd::bench
