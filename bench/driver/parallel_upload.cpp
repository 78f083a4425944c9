// ParaFirmUp of 1 MiB to many devices that share one address on the
// namespace rig (root only).

#include <cstdio>
#include <string>

#include "bench/driver/driver.h"

namespace devcmd::bench {

void ParallelUploadOnRig(const Config& c) {
    std::printf("\n[c] ParaFirmUp of 1 MiB to N = 1, 8, 32, 64 devices on the namespace rig\n");
    if (!c.root) {
        Row r;
        r.id = "c";
        r.what = "ParaFirmUp time(64) / time(1)";
        r.devcmd = "SKIPPED (needs root)";
        r.peer = "-";
        gRows.push_back(r);
        return;
    }
    if (!Exists(Prog(c, "devcmd_bench_para"))) {
        gNotes.push_back("c: devcmd_bench_para was not built");
        return;
    }
    const Run r = RunBounded(
        {Prog(c, "devcmd_bench_para"), "--rounds", std::to_string(c.rounds), "--file", c.work + "/img1.bin"},
        240.0);
    std::fputs(r.out.c_str(), stdout);
    if (!r.exit.exited || r.exit.status != 0) {
        gNotes.push_back("c: the rig run failed (status " + std::to_string(r.exit.status) + ", signal " +
                         std::to_string(r.exit.signal) + ")");
        return;
    }
    Run b;
    if (!c.baseline.empty() && Exists(BaseProg(c, "devcmd_bench_para"))) {
        b = RunBounded({BaseProg(c, "devcmd_bench_para"), "--rounds", std::to_string(c.rounds), "--file",
                        c.work + "/img1.bin"},
                       400.0);
    }
    const double b1 = ResultField(b.out, "median_ns", "n=1 ").value_or(0);
    const double t1 = ResultField(r.out, "median_ns", "n=1 ").value_or(0);
    const double chunks = 1024;
    for (int n : {8, 32, 64}) {
        const std::string tag = "n=" + std::to_string(n) + " ";
        const double tn = ResultField(r.out, "median_ns", tag).value_or(0);
        Row row;
        row.id = n == 64 ? "c" : "c" + std::to_string(n);
        row.what = "ParaFirmUp 1 MiB, time(" + std::to_string(n) + ") / time(1)";
        row.devcmd = Secs(tn);
        row.peer = Secs(t1) + " (N=1)";
        row.ratio = t1 > 0 ? tn / t1 : -1;
        row.target = "information";
        row.note = Us(tn / chunks) + " a chunk for all N";
        const double bn = ResultField(b.out, "median_ns", tag).value_or(0);
        if (b1 > 0 && bn > 0) row.note += Before(Secs(bn) + " vs " + Secs(b1) + " (N=1)", bn / b1);
        if (b1 > 0 && bn <= 0) row.note += "; before: no run of this size succeeded";
        AddRow(row);
    }
    // The host's own work: the uploading thread's processor time (the
    // devices run on a thread of their own) per device and chunk.
    {
        const double cpu = ResultField(r.out, "cpu_ns", "n=64 ").value_or(-1);
        Row h;
        h.id = "ch";
        h.what = "ParaFirmUp host work per device per chunk (N=64)";
        h.value = cpu > 0 ? cpu / (64 * chunks) / 1000.0 : -1;
        h.devcmd = cpu > 0 ? Us(cpu / (64 * chunks)) : "no data";
        h.peer = "-";
        h.target = "<= 16 us";
        h.valueLimit = 16.0;
        h.note = "processor time of the uploading thread";
        const double c1 = ResultField(r.out, "cpu_ns", "n=1 ").value_or(-1);
        if (c1 > 0) h.note += "; N=1: " + Us(c1 / chunks);
        const double bc = ResultField(b.out, "cpu_ns", "n=64 ").value_or(-1);
        if (bc > 0) h.note += "; before: " + Us(bc / (64 * chunks));
        // The same work without the library: what the contract leaves.
        const Run f = RunBounded({Prog(c, "devcmd_bench_para"), "--mode", "floor"}, 120.0);
        const double floor = ResultField(f.out, "cpu_ns_per", "floor ").value_or(-1);
        if (f.exit.exited && f.exit.status == 0 && floor > 0) {
            h.peer = Us(floor) + " (c0)";
            h.ratio = h.value > 0 ? h.value * 1000.0 / floor : -1;
        }
        AddRow(h);
        Row f0;
        f0.id = "c0";
        f0.what = "floor: the same host work per device per chunk, no library";
        f0.devcmd = floor > 0 ? Us(floor) : "no data";
        f0.peer = "-";
        f0.target = "information";
        f0.note =
            "processor time of a thread that does per device and chunk what every exchange must: a socket of "
            "its own (open, bind, address reuse, connect, close), one acknowledged steering request, the "
            "send, the answer read";
        AddRow(f0);
    }
    // For information: devices that take 1 ms to store each chunk, as a
    // device writing its flash does; there the exchange waits on the devices
    // and the parallel upload shows what it is for.
    const Run slow = RunBounded({Prog(c, "devcmd_bench_para"), "--rounds", "3", "--device-us", "1000",
                                 "--file", c.work + "/img1.bin"},
                                240.0);
    const double s1 = ResultField(slow.out, "median_ns", "n=1 ").value_or(0);
    const double s64 = ResultField(slow.out, "median_ns", "n=64 ").value_or(0);
    Row row;
    row.id = "cs";
    row.what = "ParaFirmUp 1 MiB, devices taking 1 ms a chunk, t(64)/t(1)";
    row.devcmd = Secs(s64);
    row.peer = Secs(s1) + " (N=1)";
    row.ratio = s1 > 0 && s64 > 0 ? s64 / s1 : -1;
    row.target = "<= 1.80";
    row.limit = 1.80;
    if (!c.baseline.empty() && Exists(BaseProg(c, "devcmd_bench_para"))) {
        const Run bs = RunBounded({BaseProg(c, "devcmd_bench_para"), "--rounds", "3", "--device-us", "1000",
                                   "--file", c.work + "/img1.bin"},
                                  400.0);
        const double x1 = ResultField(bs.out, "median_ns", "n=1 ").value_or(0);
        const double x64 = ResultField(bs.out, "median_ns", "n=64 ").value_or(0);
        if (x1 > 0 && x64 > 0)
            row.note = Before(Secs(x64) + " vs " + Secs(x1) + " (N=1)", x64 / x1).substr(2);
    }
    AddRow(row);
}

}  // namespace devcmd::bench
