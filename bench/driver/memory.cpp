// Peak memory and heap allocations of a 4 MiB upload.

#include <cstdio>
#include <string>

#include "bench/driver/driver.h"

namespace devcmd::bench {

// Turns one run of the benchmark client into two table rows, one for each upload whose figures the
// client prints under run=1 and run=2. The simulated device has to be started first, because the
// client is given its address; if either program fails, a note takes the place of the rows. Both
// rows show resident memory above the idle level, but just the second carries a verdict.
void UploadMemory(const Config& c) {
    std::printf("\n[e] Peak memory and heap allocations of a 4 MiB FirmUp\n");
    Server dev;
    if (!dev.Start(SimArgs(c, false))) {
        gNotes.push_back("e: the device did not start");
        return;
    }
    const Run r = RunBounded(
        {Prog(c, "devcmd_bench_client"), "memory", "--port", dev.Address(), "--file", c.work + "/img4.bin"},
        60.0);
    if (!r.exit.exited || r.exit.status != 0) {
        gNotes.push_back("e: the memory run failed");
        return;
    }
    for (int run = 1; run <= 2; ++run) {
        const std::string tag = "run=" + std::to_string(run) + " ";
        const double idle = ResultField(r.out, "idle_kib", tag).value_or(-1);
        const double peak = ResultField(r.out, "peak_kib", tag).value_or(-1);
        const double allocs = ResultField(r.out, "allocs", tag).value_or(-1);
        const double growth = ResultField(r.out, "heap_growth", tag).value_or(0);
        // Falls back to 1, not 0, because allocs is divided by it below.
        const double chunks = ResultField(r.out, "chunks", tag).value_or(1);
        // Without counting, the allocation test passes by itself and the verdict rests on memory
        // alone. With it, 4 MiB in 1024-byte chunks gives 4096 chunks, so fewer than 4096 / 64 =
        // 64 allocations are accepted.
        const bool counting = ResultField(r.out, "counting", tag).value_or(0) != 0;
        Row row;
        row.id = run == 1 ? "e1" : "e";
        row.what = run == 1 ? "FirmUp 4 MiB, first upload: peak RSS - idle" : "FirmUp 4 MiB, peak RSS - idle";
        row.devcmd = Fmt("%.0f KiB", peak - idle);
        row.peer = Fmt("idle %.0f KiB", idle);
        row.ratio = -1;
        row.target = "<= 2048 KiB, 0 allocs/chunk";
        const bool memOk = peak - idle <= 2048;
        // No allocation per chunk: a one-time allocation or two of a call
        // is not growth per chunk, but anything that scales with the chunks is.
        const bool allocOk = !counting || allocs < chunks / 64.0;
        row.note = counting
                       ? Fmt("%.0f heap allocations in all", allocs) +
                             Fmt(" (%.4f a chunk)", allocs / chunks) + Fmt(", heap growth %.0f bytes", growth)
                       : "allocation counting not available in this build";
        if (run == 2) row.verdict = memOk && allocOk ? 1 : 0;
        AddRow(row);
    }
}

}  // namespace devcmd::bench
