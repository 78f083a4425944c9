// The CmdEther round trip against a plain blocking UDP ping-pong.

#include <cstdio>
#include <string>
#include <vector>

#include "bench/driver/driver.h"

namespace devcmd::bench {

// Runs the clients in alternating order over the configured rounds, keeps one median per
// successful run, and compares medians of those medians at the end. The raw responder serves the
// plain pings and the library's client, while the simulated device and the longer-answering
// responder are measured together in one client run. A failed run leaves no sample, so the vectors
// can differ in length or stay empty, and the ratios guard against that with -1. The servers must
// be up before the first round, and the rows are added after the last.
void RoundTripVersusPingPong(const Config& c) {
    std::printf("\n[d] CmdEther round trip vs blocking UDP ping-pong (1040-byte request, 40-byte reply)\n");
    // Both clients talk to the same minimal responder, so that only the
    // client differs. CmdEther to the simulated device is shown beside, set
    // against a minimal responder whose answer is as long as the simulated
    // device's (status 0 and the command body echoed: a 1041-byte frame).
    Server dev;
    Server raw;
    Server echo;
    const std::string echoBody = std::to_string(devcmd::bench::kCmdBody + 1);
    if (!dev.Start(SimArgs(c, false)) || !raw.Start({Prog(c, "devcmd_bench_responder"), "udp"}) ||
        !echo.Start({Prog(c, "devcmd_bench_responder"), "udp", "--answer-body", echoBody})) {
        // The case ends with a note and no row, and notes take no part in the table's closing
        // verdict.
        gNotes.push_back("d: a device did not start");
        return;
    }
    std::vector<double> ours;
    std::vector<double> base;
    std::vector<double> floor;
    std::vector<double> toSim;
    std::vector<double> toEcho;
    std::vector<double> fresh;
    std::vector<double> devCpu;
    std::vector<double> rawCpu;
    std::vector<double> echoCpu;
    // Runs one client and appends its median to out. A run that did not exit, exited non-zero or
    // printed no median_ns adds neither a time nor a processor cost.
    auto trips = [&](const std::string& prog, const char* mode, Server& s, std::vector<double>& out,
                     std::vector<double>* cpu) {
        // Constructed before the client starts and used after it ends, so the cost belongs to this
        // run.
        const DeviceCost cost(s);
        const Run r = RunBounded({prog, mode, "--port", s.Address(), "--count", "2000"}, 60.0);
        const auto v = ResultField(r.out, "median_ns");
        if (!r.exit.exited || r.exit.status != 0 || !v) return;
        out.push_back(*v);
        if (cpu != nullptr) cost.Add(r.out, *cpu);
    };
    const std::string client = Prog(c, "devcmd_bench_client");
    for (int round = 0; round < c.rounds; ++round) {
        for (int side = 0; side < 2; ++side) {
            // Swaps the order each round: round 0 runs the library side first, round 1 the plain
            // ping first, so drift does not always favour the same side.
            const bool devcmdTurn = (side == 0) == (round % 2 == 0);
            if (!devcmdTurn) {
                trips(client, "udp-ping", raw, floor, &rawCpu);
                continue;
            }
            // No processor cost is collected here, so rawCpu holds figures from the udp-ping runs
            // alone.
            trips(client, "cmdether", raw, ours, nullptr);
            if (!c.baseline.empty())
                trips(BaseProg(c, "devcmd_bench_client"), "cmdether", raw, base, nullptr);
            trips(client, "fresh-ping", raw, fresh, nullptr);
            {
                // The simulated device and its minimal counterpart in turn,
                // command by command, within one run.
                const DeviceCost simCost(dev);
                const DeviceCost echoCost(echo);
                const Run r = RunBounded({client, "cmdether", "--port", dev.Address(), "--other",
                                          echo.Address(), "--count", "2000"},
                                         60.0);
                const auto s = ResultField(r.out, "median_ns");
                const auto e = ResultField(r.out, "other_median_ns");
                // Both medians must be present before either is stored, which keeps toSim and
                // toEcho paired run for run.
                if (r.exit.exited && r.exit.status == 0 && s && e) {
                    toSim.push_back(*s);
                    toEcho.push_back(*e);
                    simCost.Add(r.out, devCpu);
                    echoCost.Add(r.out, echoCpu);
                }
            }
        }
    }
    const double floorMedian = floor.empty() ? -1 : Median(floor);
    // Ratio to the persistent socket's median; -1 means no figure and prints as a dash.
    auto ratio = [&](const std::vector<double>& v) {
        return !v.empty() && floorMedian > 0 ? Median(v) / floorMedian : -1;
    };
    const double freshMedian = fresh.empty() ? -1 : Median(fresh);
    Row row;
    row.id = "d";
    row.what = "CmdEther round trip vs its floor d0";
    row.devcmd = Us(Median(ours));
    row.peer = Us(freshMedian);
    // Measured against the fresh-socket median, not the persistent one. With a limit set, -1
    // counts as missed in AddRow. The unrounded value is compared, so 1.054 prints as 1.05 yet
    // misses.
    row.ratio = !ours.empty() && freshMedian > 0 ? Median(ours) / freshMedian : -1;
    row.target = "<= 1.05";
    row.limit = 1.05;
    row.note = "both to the same minimal responder (CPU " + Us(Median(rawCpu)) + " a datagram)";
    if (!base.empty())
        row.note += Before(Us(Median(base)), freshMedian > 0 ? Median(base) / freshMedian : -1);
    AddRow(row);
    Row fl;
    fl.id = "d0";
    fl.what = "floor: plain round trip on a socket of its own";
    fl.devcmd = Us(freshMedian);
    fl.peer = Us(floorMedian);
    // No limit is set on this row, so its verdict stays -1 and cannot affect the overall result.
    fl.ratio = ratio(fresh);
    fl.target = "information";
    fl.note =
        "no library: a socket per round trip, set up as every exchange sets up its own; peer: a "
        "persistent socket's ping-pong";
    AddRow(fl);
    Row dp;
    dp.id = "dp";
    dp.what = "CmdEther round trip vs raw UDP ping-pong";
    dp.devcmd = Us(Median(ours));
    dp.peer = Us(floorMedian);
    // This is the product of the two ratios above: with medians of 42, 40 and 32 us, d is 1.05, d0
    // is 1.25 and dp is 1.31.
    dp.ratio = ratio(ours);
    dp.target = "information";
    AddRow(dp);
    Row sim;
    sim.id = "ds";
    sim.what = "CmdEther to the simulated device vs to the minimal one";
    sim.devcmd = Us(Median(toSim));
    sim.peer = Us(Median(toEcho));
    // A ratio of two medians, not a median of per-run ratios.
    sim.ratio = !toSim.empty() && !toEcho.empty() ? Median(toSim) / Median(toEcho) : -1;
    sim.target = "<= 1.10";
    sim.limit = 1.10;
    sim.note =
        "in turn, command by command; devcmd sim answers the body echoed, the minimal responder as long a "
        "frame prepared once; "
        "the simulated device's CPU " +
        Us(Median(devCpu)) + " a command, the minimal responder's " + Us(Median(echoCpu));
    AddRow(sim);
}

}  // namespace devcmd::bench
