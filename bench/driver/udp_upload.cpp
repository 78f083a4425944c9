// FirmUp of 4 MiB to the simulated UDP device, against atftp --put
// (blksize 1024) to atftpd, both on 127.0.0.1.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/driver/driver.h"

namespace devcmd::bench {

// Times whole client processes, one after another, and turns the medians into five result rows.
// Three servers come up first: the two Server objects stop themselves on any return, while atftpd
// comes from Spawn and has to be ended with KillChild. Each round then takes both sides once and
// collects samples into vectors, where a failed run leaves no sample. The image must already lie
// in the work folder, as nothing here writes it. When a server does not come up, a note is left
// and no row is added.
void UploadVersusTftp(const Config& c) {
    std::printf("\n[a] FirmUp 4 MiB over UDP vs atftp --put (blksize 1024), 127.0.0.1\n");
    const std::string image = c.work + "/img4.bin";
    const std::string srv = c.work + "/tftproot";
    mkdir(srv.c_str(), 0777);
    // The umask cuts the mode given to mkdir, and a folder left from an earlier run keeps its old
    // mode; chmod sets 0777 in both cases, so that atftpd can create files here even as nobody.
    chmod(srv.c_str(), 0777);
    Server dev;
    Server raw;
    if (!dev.Start(SimArgs(c, false)) || !raw.Start({Prog(c, "devcmd_bench_responder"), "udp"})) {
        gNotes.push_back("a: a device did not start");
        return;
    }
    // Picked here because the same number goes to atftpd's --port and to every atftp call below.
    const uint16_t tftpPort = FreeUdpPort();
    std::vector<std::string> atftpd = {
        "atftpd",         "--daemon",  "--no-fork", "--port",   std::to_string(tftpPort),
        "--bind-address", "127.0.0.1", "--logfile", "/dev/null"};
    if (c.root) {
        atftpd.insert(atftpd.end(), {"--user", "nobody", "--group", "nogroup"});
    }
    atftpd.push_back(srv);
    // The defaults stay: all three standard streams on /dev/null and no folder of its own.
    Io io;
    const pid_t server = Spawn(atftpd, io);
    // Ready once a small put goes through.
    const std::string probe = c.work + "/probe.bin";
    WriteRandomFile(probe, 1024, 7);
    bool up = false;
    // Sleeps 50 ms before each try, 2.5 s over all 50; a put that hangs is cut at 3 s, so the
    // worst case is about 150 s. If Spawn gave -1, KillChild below ignores it, since it is not a
    // remembered child.
    for (int i = 0; i < 50 && !up; ++i) {
        usleep(50000);
        const Run r = RunBounded(
            {"atftp", "--put", "-l", probe, "-r", "probe.bin", "127.0.0.1", std::to_string(tftpPort)}, 3.0);
        up = r.exit.exited && r.exit.status == 0;
    }
    if (!up) {
        gNotes.push_back("a: atftpd did not answer");
        KillChild(server);
        return;
    }
    std::vector<double> ours;
    std::vector<double> ownNs;
    std::vector<double> theirs;
    std::vector<double> devCpuPerChunk;
    std::vector<double> base;
    std::vector<double> floorRuns;
    std::vector<double> toRaw;
    std::vector<double> toRawOwn;
    std::vector<double> baseToRaw;
    std::vector<double> pingPong;
    std::vector<double> rawCpuPerChunk;
    int failures = 0;
    for (int round = 0; round < c.rounds; ++round) {
        for (int side = 0; side < 2; ++side) {
            // Alternate which side goes first, so that drift does not favour one.
            const bool devcmdTurn = (side == 0) == (round % 2 == 0);
            if (devcmdTurn) {
                // The floor that a socket per chunk leaves: 4096 plain round
                // trips of a chunk's size to the minimal responder, each on a
                // socket set up as the library sets up its own; and the
                // upload itself to that responder.
                const Run f = RunBounded({Prog(c, "devcmd_bench_client"), "fresh-ping", "--port",
                                          raw.Address(), "--count", "4096", "--body", "1040"},
                                         60.0);
                // A failed run to the minimal responder only drops its sample; `failures` counts
                // the uploads to the simulated device and the atftp puts.
                if (f.exit.exited && f.exit.status == 0) floorRuns.push_back(static_cast<double>(f.exit.ns));
                // Reads the responder's processor time on construction, so it must come after the
                // ping run and right before the upload, or the pings would be charged to the
                // chunks.
                const DeviceCost rawCost(raw);
                const Run m = RunBounded(
                    {Prog(c, "devcmd_bench_client"), "firmup", "--port", raw.Address(), "--file", image},
                    60.0);
                if (m.exit.exited && m.exit.status == 0) {
                    rawCost.Add(m.out, rawCpuPerChunk);
                    toRaw.push_back(static_cast<double>(m.exit.ns));
                    // The client's own ns= figure, beside the process time in exit.ns. A missing
                    // field is stored as 0, and row a2 gives no ratio unless its median is above
                    // 0.
                    toRawOwn.push_back(ResultField(m.out, "ns").value_or(0));
                }
                // A persistent socket's ping-pong of the same sizes: what a
                // chunk would cost on one socket kept for the whole upload.
                const Run p = RunBounded({Prog(c, "devcmd_bench_client"), "udp-ping", "--port", raw.Address(),
                                          "--count", "4096", "--body", "1040"},
                                         60.0);
                if (const auto v = ResultField(p.out, "median_ns"); v && p.exit.exited && p.exit.status == 0)
                    pingPong.push_back(*v);
                if (!c.baseline.empty()) {
                    const Run b = RunBounded({BaseProg(c, "devcmd_bench_client"), "firmup", "--port",
                                              raw.Address(), "--file", image},
                                             60.0);
                    if (b.exit.exited && b.exit.status == 0)
                        baseToRaw.push_back(static_cast<double>(b.exit.ns));
                }
            }
            if (devcmdTurn && !c.baseline.empty()) {
                const Run b = RunBounded(
                    {BaseProg(c, "devcmd_bench_client"), "firmup", "--port", dev.Address(), "--file", image},
                    60.0);
                if (b.exit.exited && b.exit.status == 0) base.push_back(static_cast<double>(b.exit.ns));
            }
            if (devcmdTurn) {
                // Built after the baseline's upload, which goes to the same device and would
                // otherwise count here. For example, 32,768,000 ns more over 4096 chunks is 8000
                // ns a chunk.
                const DeviceCost cost(dev);
                const Run r = RunBounded(
                    {Prog(c, "devcmd_bench_client"), "firmup", "--port", dev.Address(), "--file", image},
                    60.0);
                if (!r.exit.exited || r.exit.status != 0) {
                    ++failures;
                    // Goes on to the other side; the round is not repeated, so `ours` and `theirs`
                    // can differ in length.
                    continue;
                }
                cost.Add(r.out, devCpuPerChunk);
                ours.push_back(static_cast<double>(r.exit.ns));
                ownNs.push_back(ResultField(r.out, "ns").value_or(0));
            } else {
                const std::string remote = "put" + std::to_string(round) + ".bin";
                const Run r = RunBounded({"atftp", "--option", "blksize 1024", "--put", "-l", image, "-r",
                                          remote, "127.0.0.1", std::to_string(tftpPort)},
                                         60.0);
                // The size has to be read before the unlink. It is -1 when no file arrived, so a
                // put that exits with 0 but leaves a missing or short file still counts as failed.
                const int64_t got = FileSize(srv + "/" + remote);
                unlink((srv + "/" + remote).c_str());
                if (!r.exit.exited || r.exit.status != 0 || got != FileSize(image)) {
                    ++failures;
                    continue;
                }
                theirs.push_back(static_cast<double>(r.exit.ns));
            }
        }
    }
    KillChild(server);
    // 4 MiB in pieces of 1024 bytes, the same as atftp's blksize, so one divisor serves both
    // sides.
    const double chunks = 4096;
    Row row;
    row.id = "a";
    row.what = "FirmUp 4 MiB vs atftp put (blksize 1024)";
    row.devcmd = Secs(Median(ours));
    row.peer = Secs(Median(theirs));
    // 0.30 s against 0.50 s gives 0.60, within the target; -1 stands for no ratio when either side
    // has no good run.
    row.ratio = !ours.empty() && !theirs.empty() ? Median(ours) / Median(theirs) : -1;
    row.target = "<= 0.70";
    row.limit = 0.70;
    row.note = Us(Median(ours) / chunks) + " vs " + Us(Median(theirs) / chunks) + " a block; in-process " +
               Secs(Median(ownNs)) + "; device CPU " + Us(Median(devCpuPerChunk)) + " a chunk";
    if (failures > 0) row.note += "; failed runs " + std::to_string(failures);
    if (!base.empty())
        row.note += Before(Secs(Median(base)), theirs.empty() ? -1 : Median(base) / Median(theirs));
    AddRow(row);
    Row mr;
    mr.id = "a1";
    mr.what = "FirmUp 4 MiB to the minimal responder vs atftp";
    mr.devcmd = Secs(Median(toRaw));
    mr.peer = Secs(Median(theirs));
    mr.ratio = !toRaw.empty() && !theirs.empty() ? Median(toRaw) / Median(theirs) : -1;
    mr.target = "<= 0.60";
    mr.limit = 0.60;
    mr.note = "the simulated device's own cost left out";
    if (!baseToRaw.empty())
        mr.note += Before(Secs(Median(baseToRaw)), theirs.empty() ? -1 : Median(baseToRaw) / Median(theirs));
    AddRow(mr);
    Row pp;
    pp.id = "a2";
    pp.what = "FirmUp per chunk to the minimal responder vs ping-pong";
    // In-process time, because the ping-pong median is also reported by the client itself; exit.ns
    // would add the process's start to one side only. 40,960,000 ns gives 10,000 ns a chunk.
    const double perChunk = toRawOwn.empty() ? -1 : Median(toRawOwn) / chunks;
    pp.devcmd = Us(perChunk);
    pp.peer = Us(Median(pingPong));
    pp.ratio = perChunk > 0 && !pingPong.empty() ? perChunk / Median(pingPong) : -1;
    pp.target = "<= 1.15";
    pp.limit = 1.15;
    pp.note =
        "in-process upload time over 4096 chunks; a persistent connected socket's blocking round trip, "
        "1070-byte request, 40-byte answer, median of 4096";
    AddRow(pp);
    Row dc;
    dc.id = "av";
    dc.what = "the simulated UDP device's own processor time per chunk";
    // This row is held to an absolute figure, through value and valueLimit, where the rows above
    // use ratio and limit. Both inputs come from uploads of the same image.
    dc.value = OwnCpuUs(devCpuPerChunk, rawCpuPerChunk);
    dc.devcmd = Us(Median(devCpuPerChunk));
    dc.peer = Us(Median(rawCpuPerChunk));
    dc.target = "own <= 8 us";
    dc.valueLimit = 8.0;
    dc.note = Fmt("own: %.1f us", dc.value) +
              " above the minimal responder's (peer: a blocking receive and send, nothing else) on the same "
              "uploads";
    AddRow(dc);
    Row fl;
    // Compares whole process times on both sides, and sets no limit, as it is there for
    // information.
    fl.id = "a0";
    fl.what = "floor: 4096 plain round trips, a socket each, vs atftp";
    fl.devcmd = Secs(Median(floorRuns));
    fl.peer = Secs(Median(theirs));
    fl.ratio = !floorRuns.empty() && !theirs.empty() ? Median(floorRuns) / Median(theirs) : -1;
    fl.target = "information";
    fl.note =
        "no library: a socket per chunk to the minimal responder, set up as every exchange sets up its own";
    AddRow(fl);
}

}  // namespace devcmd::bench
