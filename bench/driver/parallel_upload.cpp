// ParaFirmUp of 1 MiB to many devices that share one address on the
// namespace rig (root only): 1, 8, 64 and 250 devices, each size's host work
// beside the floor measured at that size in the same run, the same uploads
// to devices that take 1 ms a chunk beside the model, memory and heap
// allocations per size, and the calls with 2048 targets.

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "bench/driver/driver.h"

namespace devcmd::bench {

namespace {

// Starts the rig program once, captures its text and builds every row of this case by searching
// that text for tagged lines. Figures gathers the numbers of one device count into a SizeFigures,
// which the main function compares with the single-device time, the measured floor and a model
// computed from that floor. WideRows reads the calls with 2048 targets from the same text. A
// baseline build, when given, runs afterwards with the same arguments, and its figures appear just
// in the notes.
constexpr int kDevices = 250;
// The sizes that get rows. One device is left out because it is the base of the ratios, yet the
// --sizes argument below must list it as well as these. The largest stays last, since the memory
// row takes the last entry and names N=250.
constexpr int kSizes[] = {8, 64, 250};
// 1 MiB in chunks of 1024 bytes; a double, so that the divisions by it keep their fractions.
constexpr double kChunks = 1024;
// With 250 devices on the rig, 2048 targets leave 1798 without one, which is the count WideRows
// expects among the result codes.
constexpr int kWide = 2048;

// The kind brings its own trailing space, so Tag("RESULT ", 8) gives "RESULT n=8 ". The space at
// the end keeps n=8 from matching a line for n=80.
std::string Tag(const char* kind, int n) {
    return std::string(kind) + "n=" + std::to_string(n) + " ";
}

// The figures of one size, from the rig program's RESULT lines.
struct SizeFigures {
    // A time of 0 and a negative figure both mean that the program printed nothing usable; the
    // rows test for them before dividing.
    int n = 0;
    double t = 0;         // wall time of the upload, ns
    double hostUs = -1;   // host work per device and chunk
    double floorUs = -1;  // the floor's, at this size
    double slow = 0;      // wall time with 1 ms devices, ns
    double modelNs = 0;   // 1024 x (1 ms + n x c0)
    double kibPerTarget = -1;
    double allocsPerChunk = -1;
};

// Each figure is looked up by itself, so a missing line leaves just its own field, and what is
// derived from it, at the default. Text without any matching line gives t = 0 and hostUs = -1,
// which is how the caller drops the comparison when no baseline ran.
SizeFigures Figures(const std::string& out, int n) {
    SizeFigures f;
    f.n = n;
    f.t = ResultField(out, "median_ns", Tag("RESULT ", n)).value_or(0);
    const double cpu = ResultField(out, "cpu_ns", Tag("RESULT ", n)).value_or(-1);
    // Nanoseconds for the whole upload become microseconds per device and chunk: 81,920,000 ns at
    // n = 8 is spread over 8 x 1024 = 8192 sends, giving 10,000 ns or 10 us.
    if (cpu > 0) f.hostUs = cpu / (n * kChunks) / 1000.0;
    const double floor = ResultField(out, "cpu_ns_per", Tag("floor ", n)).value_or(-1);
    // The floor is already printed per device and chunk, so it needs just the change of unit.
    if (floor > 0) f.floorUs = floor / 1000.0;
    f.slow = ResultField(out, "median_ns", Tag("slow ", n)).value_or(0);
    // The devices' 1 ms is counted once per chunk, as they wait side by side, while the host's
    // work is counted n times. With n = 250 and a floor of 2 us, a chunk takes 1 ms + 0.5 ms, and
    // the upload 1024 x 1.5 ms = 1.536 s. No floor means no model.
    if (f.floorUs > 0) f.modelNs = kChunks * (1e6 + n * f.floorUs * 1000.0);
    const double peak = ResultField(out, "peak_kib", Tag("RESULT ", n)).value_or(-1);
    if (peak >= 0) f.kibPerTarget = peak / n;
    const double allocs = ResultField(out, "allocs", Tag("RESULT ", n)).value_or(-1);
    if (allocs >= 0) f.allocsPerChunk = allocs / kChunks;
    return f;
}

// The rows of the calls with 2048 targets under one descriptor limit.
void WideRows(const std::string& out, const char* limit) {
    for (const char* call : {"cmd", "firmup"}) {
        // The tag has to match the program's line to the letter, for example "wide call=cmd
        // limit=1024 ".
        std::string tag = "wide call=";
        tag.append(call).append(" limit=").append(limit).append(" ");
        const auto ms = ResultField(out, "ms", tag);
        const bool low = std::string(limit) == "1024";
        const bool cmd = call[0] == 'c';
        Row r;
        r.id = low ? (cmd ? "w1kc" : "w1kf") : (cmd ? "wc" : "wf");
        r.what = cmd ? (low ? "ParaCmdEther, 2048 targets, descriptor soft limit 1024"
                            : "ParaCmdEther, 2048 targets, descriptors enough")
                     : (low ? "ParaFirmUp 1 MiB, 2048 targets, descriptor soft limit 1024"
                            : "ParaFirmUp 1 MiB, 2048 targets, descriptors enough");
        r.peer = std::string("-");
        // The time decides whether the call was reported at all; without it the row is still
        // added, so that the gap shows in the table.
        if (!ms) {
            r.devcmd = std::string("no data");
            r.target = std::string("no false success");
            r.valueLimit = 0;
            AddRow(r);
            continue;
        }
        const double answered = ResultField(out, "answered", tag).value_or(-1);
        const double falseOk = ResultField(out, "false", tag).value_or(-1);
        const double failed = ResultField(out, "failed", tag).value_or(-1);
        const double kib = ResultField(out, "peak_kib", tag).value_or(-1);
        r.devcmd = Fmt("%.0f ms", *ms);
        r.target = std::string("no false success");
        r.valueLimit = 0;
        // The judged value is the number of targets that have no device but ended with 0. The
        // limit is 0, so a single one is too many.
        r.value = falseOk;
        std::string codes;
        {
            // A search that starts at npos finds nothing, so the three searches can run before the
            // check. The codes are taken up to the end of the line, which means they must be its
            // last field.
            const size_t at = out.find(tag);
            const size_t c = out.find("codes=", at);
            const size_t e = out.find('\n', c);
            if (at != std::string::npos && c != std::string::npos) codes = out.substr(c + 6, e - c - 6);
        }
        r.note = Fmt("%.0f devices answered, ", answered);
        r.note += Fmt("%.0f without a device ended with 0, ", falseOk);
        r.note += Fmt("%.0f failed (", failed);
        r.note += codes;
        r.note += Fmt("); memory %.0f KiB above idle", kib);
        r.note += Fmt(", %.1f KiB a target", kib / kWide);
        // With descriptors enough every device answers and every other
        // target ends with "No Response".
        if (!low && (answered != kDevices || codes != "90017:1798")) r.value = 1;
        AddRow(r);
    }
}

}  // namespace

// Needs root for the rig and the rig program itself; without either it leaves a skipped row or a
// note and returns. The output is echoed before it is read, so the raw lines stand above the rows
// made from them.
void ParallelUploadOnRig(const Config& c) {
    std::printf("\n[c] ParaFirmUp of 1 MiB to N = 1, 8, 64, 250 devices on the namespace rig\n");
    if (!c.root) {
        Row r;
        r.id = "c250";
        r.what = "ParaFirmUp time(250) / time(1)";
        r.devcmd = "SKIPPED (needs root)";
        r.peer = "-";
        gRows.push_back(r);
        return;
    }
    if (!Exists(Prog(c, "devcmd_bench_para"))) {
        gNotes.push_back("c: devcmd_bench_para was not built");
        return;
    }
    // One program run: the rig is built once, and every figure below (the
    // uploads, their floors, the 1 ms devices, the wide calls) comes from it.
    const std::vector<std::string> args = {"--rounds",      std::to_string(c.rounds),
                                           "--devices",     std::to_string(kDevices),
                                           "--sizes",       "1,8,64,250",
                                           "--slow-rounds", "3",
                                           "--wide",        std::to_string(kWide),
                                           "--file",        c.work + "/img1.bin"};
    // The arguments are kept apart from the program's path so that the baseline build below gets
    // exactly the same ones.
    std::vector<std::string> argv = {Prog(c, "devcmd_bench_para")};
    argv.insert(argv.end(), args.begin(), args.end());
    const Run r = RunBounded(argv, 400.0);
    std::fputs(r.out.c_str(), stdout);
    {
        std::istringstream lines(r.out);
        // Lines starting with "LIMIT " are carried into the notes without that prefix, which is
        // six characters long.
        for (std::string line; std::getline(lines, line);)
            if (line.rfind("LIMIT ", 0) == 0) gNotes.push_back("c: machine-wide limit: " + line.substr(6));
    }
    // A failed run is noted but not abandoned: the figures printed before the failure still fill
    // their rows, and the others read "no data" or "no floor".
    if (!r.exit.exited || r.exit.status != 0)
        gNotes.push_back("c: the rig run reported a failure (status " + std::to_string(r.exit.status) +
                         ", signal " + std::to_string(r.exit.signal) + ")");
    // Stays as constructed when there is no baseline program, and Figures then finds nothing in
    // its output.
    Run b;
    if (!c.baseline.empty() && Exists(BaseProg(c, "devcmd_bench_para"))) {
        std::vector<std::string> bargv = {BaseProg(c, "devcmd_bench_para")};
        bargv.insert(bargv.end(), args.begin(), args.end());
        b = RunBounded(bargv, 400.0);
    }

    // The single-device times, normal and with 1 ms devices, are the divisors below; 0 stands for
    // missing, hence the tests before each division.
    const double t1 = ResultField(r.out, "median_ns", Tag("RESULT ", 1)).value_or(0);
    const double s1 = ResultField(r.out, "median_ns", Tag("slow ", 1)).value_or(0);
    std::vector<SizeFigures> all;
    for (int n : kSizes) {
        const SizeFigures f = Figures(r.out, n);
        all.push_back(f);
        const std::string id = std::to_string(n);

        Row t;
        t.id = "c" + id;
        t.what = "ParaFirmUp 1 MiB, time(" + id + ") / time(1)";
        t.devcmd = Secs(f.t);
        t.peer = Secs(t1) + " (N=1)";
        // -1 stands for no ratio, here and in the rows below.
        t.ratio = t1 > 0 && f.t > 0 ? f.t / t1 : -1;
        t.target = "information";
        // Divided by the chunks but not by N: an upload of 2.048 s to any number of devices is 2
        // ms a chunk.
        t.note = Us(f.t / kChunks) + " a chunk for all N";
        const SizeFigures before = Figures(b.out, n);
        if (before.t > 0) t.note += Before(Secs(before.t), -1);
        AddRow(t);

        Row h;
        h.id = "ch" + id;
        h.what = "host work per device and chunk, N=" + id + ", vs its floor c0";
        h.devcmd = f.hostUs > 0 ? Fmt("%.1f us", f.hostUs) : "no data";
        h.peer = f.floorUs > 0 ? Fmt("%.1f us (c0)", f.floorUs) : "no floor";
        // Both sides are per device and chunk at the same N, so 11 us against a floor of 10 us
        // gives 1.10, just at the limit.
        h.ratio = f.hostUs > 0 && f.floorUs > 0 ? f.hostUs / f.floorUs : -1;
        h.target = "<= 1.10";
        h.limit = 1.10;
        h.note =
            "processor time of the uploading thread over N x 1024; c0 the same work without the library, "
            "at the same N, in the same rounds";
        if (before.hostUs > 0) h.note += Before(Fmt("%.1f us", before.hostUs), -1);
        AddRow(h);

        Row s;
        s.id = "cs" + id;
        s.what = "1 ms devices, N=" + id + ", vs the model 1024 x (1 ms + N x c0)";
        s.devcmd = f.slow > 0 ? Secs(f.slow) : "no data";
        s.peer = f.modelNs > 0 ? Secs(f.modelNs) + " (model)" : "no floor";
        // The model rests on the floor measured at this N, so a missing floor removes this ratio
        // as well as the one above.
        s.ratio = f.slow > 0 && f.modelNs > 0 ? f.slow / f.modelNs : -1;
        s.target = "<= 1.15";
        s.limit = 1.15;
        // Both quotients divide by the measured single-device time, so the second is the model
        // over a measurement, not over the model at N=1.
        if (s1 > 0 && f.slow > 0 && f.floorUs > 0)
            s.note = "time(" + id + ") / time(1) " + Fmt("%.2f", f.slow / s1) +
                     Fmt(", the model's %.2f", f.modelNs / s1);
        AddRow(s);
    }
    {
        // Memory and allocations, at the largest size and in the note for
        // every size.
        const SizeFigures& big = all.back();
        Row m;
        m.id = "cm";
        m.what = "host memory per target above the idle process (N=250)";
        m.devcmd = big.kibPerTarget >= 0 ? Fmt("%.1f KiB", big.kibPerTarget) : "no data";
        m.peer = "-";
        m.value = big.kibPerTarget;
        m.valueLimit = 64;
        m.target = "<= 64 KiB";
        m.note =
            "the most the resident memory rose during one upload above the process just before it, over N "
            "(the rig's simulated devices run in the same process and count too); ";
        double worstAllocs = 0;
        std::string allocs;
        for (const SizeFigures& f : all) {
            m.note += Fmt("N=%.0f: ", f.n) + Fmt("%.1f KiB; ", f.kibPerTarget);
            worstAllocs = std::max(worstAllocs, f.allocsPerChunk);
            allocs += Fmt("N=%.0f: ", f.n) + Fmt("%.2f; ", f.allocsPerChunk);
        }
        AddRow(m);
        Row a;
        a.id = "ca";
        a.what = "heap allocations per chunk of the uploading thread, worst N";
        a.devcmd = Fmt("%.2f", worstAllocs);
        a.peer = "-";
        // Over 1024 chunks the limit of 0.02 comes to 20.48, so 20 allocations in an upload pass
        // and 21 do not.
        a.value = worstAllocs;
        // A few per upload (its tables) are allowed; one per chunk is not.
        a.valueLimit = 0.02;
        a.target = "0 per chunk";
        a.note = allocs + "counted by interposing the C allocator in the rig program";
        AddRow(a);
    }
    // Both calls search the same output. In the second the soft limit of 1024 is below the 2048
    // targets, so one descriptor for each target would not fit.
    WideRows(r.out, "raised");
    WideRows(r.out, "1024");

    // The growth, size by size.
    std::printf("\n  growth with the number of devices (host work and its floor per device and chunk):\n");
    // The widths must agree with the row format below, where a unit letter takes one column: %8.1f
    // and its u fill the nine of "host".
    std::printf("  %5s %10s %9s %9s %6s %10s %10s %6s %9s %8s\n", "N", "t(N)/t(1)", "host", "c0", "ratio",
                "t 1ms-dev", "model", "ratio", "KiB/tgt", "alloc/ch");
    for (const SizeFigures& f : all) {
        std::printf("  %5d %10.2f %8.1fu %8.1fu %6.2f %9.3fs %9.3fs %6.2f %9.1f %8.2f\n", f.n,
                    t1 > 0 ? f.t / t1 : -1, f.hostUs, f.floorUs, f.floorUs > 0 ? f.hostUs / f.floorUs : -1,
                    f.slow / 1e9, f.modelNs / 1e9, f.modelNs > 0 ? f.slow / f.modelNs : -1, f.kibPerTarget,
                    f.allocsPerChunk);
        // The same figures go into the notes too, with -1 printed where a ratio could not be
        // formed.
        gNotes.push_back(
            Fmt("c growth: N=%.0f", f.n) + Fmt(" t(N)/t(1) %.2f", t1 > 0 ? f.t / t1 : -1) +
            Fmt(", host %.1f us", f.hostUs) + Fmt(" vs c0 %.1f us", f.floorUs) +
            Fmt(", 1 ms devices %.3f s", f.slow / 1e9) + Fmt(" vs model %.3f s", f.modelNs / 1e9) +
            Fmt(", %.1f KiB a target", f.kibPerTarget) + Fmt(", %.2f allocations a chunk", f.allocsPerChunk));
    }
}

}  // namespace devcmd::bench
