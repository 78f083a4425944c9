// FirmUpSerial over a pseudo-terminal to the simulated serial device,
// against sz --xmodem --1k to rz on a pty pair, at 1 and 4 MiB: whole times
// and the marginal cost per 1 KiB block; ZMODEM for reference.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/driver/driver.h"

namespace devcmd::bench {

namespace {

struct ModemRun {
    bool ok = false;
    bool stalled = false;  // the data stood still for longer than kStallNs
    int killed = 0;        // peers that had to be ended
    double ns = 0;
    // The cost of one 1 KiB block while the data streams: the time from the
    // receiver's file passing 64 KiB to its last growth before the end, less
    // the stalls, over the blocks written meanwhile. Start-up and end-game
    // drop out, as in the difference of two whole times. 0 when too little
    // streamed to tell.
    double streamBlockNs = 0;
};

constexpr int64_t kStallNs = 300000000;  // 0.3 s without progress

// sz on the master of a fresh pty, rz on its slave, in a folder of its own.
// The transfer ends when the receiver has exited with the whole file, or
// the sender has exited and the file is whole; the other is then given a
// moment and ended by its id if it hangs (lrzsz flushes the tty at exit and
// may lose the last word of the exchange).
ModemRun RunModem(const Config& c, const std::string& image, bool xmodem, double boundS) {
    ModemRun m;
    const std::string dir = c.work + "/modem";
    mkdir(dir.c_str(), 0755);
    const std::string outName = xmodem ? "out.bin" : "img.bin";
    const std::string outPath = dir + "/" + outName;
    unlink(outPath.c_str());
    std::string source = image;
    if (!xmodem) {
        // ZMODEM sends the file under its own name.
        const std::string link = c.work + "/img.bin";
        unlink(link.c_str());
        if (symlink(image.c_str(), link.c_str()) != 0) return m;
        source = link;
    }
    int master = -1;
    int slave = -1;
    if (!devcmd::bench::OpenRawPty(&master, &slave)) return m;
    const int64_t total = FileSize(image);
    Io rio;
    rio.in = slave;
    rio.out = slave;
    rio.cwd = dir;
    Io sio;
    sio.in = master;
    sio.out = master;
    sio.cwd = dir;
    std::vector<std::string> rzArgs = {"rz", "-y"};
    std::vector<std::string> szArgs = {"sz"};
    if (xmodem) {
        rzArgs = {"rz", "--xmodem", "-y", outName};
        szArgs = {"sz", "--xmodem", "--1k"};
    }
    szArgs.push_back(source);
    const int64_t t0 = NowNs();
    const pid_t rz = Spawn(rzArgs, rio);
    const pid_t sz = Spawn(szArgs, sio);
    close(slave);
    close(master);
    const int64_t deadline = t0 + static_cast<int64_t>(boundS * 1e9);
    int64_t lastSize = -1;
    int64_t lastGrowth = t0;
    int64_t streamFrom = -1;
    int64_t streamFromNs = 0;
    int64_t streamTo = -1;
    int64_t streamToNs = 0;
    int64_t stallNs = 0;
    int64_t streamStalls = 0;
    bool rzDone = false;
    bool szDone = false;
    int64_t endNs = 0;
    while (NowNs() < deadline) {
        if (!rzDone) {
            const Exit e = WaitUntil(rz, t0, NowNs());
            if (e.exited) {
                rzDone = true;
                if (e.status == 0 && FileSize(outPath) == total && endNs == 0) endNs = e.ns;
            }
        }
        if (!szDone) {
            const Exit e = WaitUntil(sz, t0, NowNs());
            if (e.exited) szDone = true;
        }
        const int64_t size = FileSize(outPath);
        const int64_t now = NowNs();
        if (size != lastSize) {
            // Gaps are counted while the data streams; the receiver writes
            // its last buffer only when the transfer has ended.
            const bool streaming = lastSize >= 0 && lastSize < total - 16384;
            if (streaming && now - lastGrowth > kStallNs) {
                m.stalled = true;
                if (streamFrom >= 0) stallNs += now - lastGrowth;
            }
            if (streamFrom < 0 && size >= 65536) {
                streamFrom = size;
                streamFromNs = now;
            }
            if (streamFrom >= 0 && size < total - 16384 + 1) {
                streamTo = size;
                streamToNs = now;
                streamStalls = stallNs;
            }
            lastSize = size;
            lastGrowth = now;
        } else if (size < total - 16384 && now - lastGrowth > kStallNs) {
            m.stalled = true;
        }
        if (szDone && size == total && endNs == 0) endNs = now - t0;
        if (endNs != 0 || (rzDone && szDone)) break;
        usleep(500);
    }
    // The side still running gets a short grace, then is ended.
    for (pid_t pid : {rz, sz}) {
        if (!IsChild(pid)) continue;
        const Exit e = WaitUntil(pid, NowNs(), NowNs() + 1500000000LL);
        if (!e.exited) {
            KillChild(pid);
            ++m.killed;
        }
    }
    m.ok = endNs != 0 && FileSize(outPath) == total;
    m.ns = static_cast<double>(endNs);
    if (streamFrom >= 0 && streamTo - streamFrom >= 256 * 1024) {
        m.streamBlockNs = static_cast<double>(streamToNs - streamFromNs - streamStalls) /
                          (static_cast<double>(streamTo - streamFrom) / 1024.0);
    }
    unlink(outPath.c_str());
    return m;
}

}  // namespace

void SerialUploadVersusXmodem(const Config& c) {
    std::printf(
        "\n[b] FirmUpSerial over a pty vs sz --xmodem --1k | rz (1 and 4 MiB); ZMODEM for reference\n");
    Server dev;
    Server raw;
    if (!dev.Start(SimArgs(c, true)) || !raw.Start({Prog(c, "devcmd_bench_responder"), "serial"})) {
        gNotes.push_back("b: a serial device did not start");
        return;
    }
    const std::string img[2] = {c.work + "/img1.bin", c.work + "/img4.bin"};
    std::vector<double> ours[2];
    std::vector<double> toRaw[2];
    std::vector<double> base[2];
    std::vector<double> xm[2];
    std::vector<double> xmClean[2];
    std::vector<double> zm;
    std::vector<double> xmStream;
    std::vector<double> devCpuPerChunk;
    std::vector<double> ptyTrips;
    std::vector<double> ptyFresh;
    std::vector<double> rawCpuPerChunk;
    int stalls = 0;
    int attempts = 0;
    int killed = 0;
    int ourFailed = 0;
    // Per round: the upload's in-process time per chunk (4 MiB) less the
    // round trip measured in the same round, so that the machine's drift
    // between rounds does not enter the difference.
    std::vector<double> perChunkOverTrip;
    for (int round = 0; round < c.rounds; ++round) {
        double roundTrip = -1;
        for (int side = 0; side < 2; ++side) {
            const bool devcmdTurn = (side == 0) == (round % 2 == 0);
            for (int s = 0; s < 2; ++s) {
                if (devcmdTurn) {
                    const DeviceCost rawCost(raw);
                    const Run m = RunBounded({Prog(c, "devcmd_bench_client"), "firmup-serial", "--pty",
                                              raw.Address(), "--file", img[s]},
                                             60.0);
                    if (m.exit.exited && m.exit.status == 0) {
                        rawCost.Add(m.out, rawCpuPerChunk);
                        toRaw[s].push_back(static_cast<double>(m.exit.ns));
                    }
                    if (s == 0) {
                        // A round trip of a chunk's size on a port kept open.
                        const Run p = RunBounded({Prog(c, "devcmd_bench_client"), "pty-ping", "--pty",
                                                  raw.Address(), "--count", "2000"},
                                                 60.0);
                        if (const auto v = ResultField(p.out, "mean_ns");
                            v && p.exit.exited && p.exit.status == 0) {
                            ptyTrips.push_back(*v);
                            roundTrip = *v;
                        }
                        // The same with the port opened and set up for each
                        // round trip, as every serial exchange must.
                        const Run f = RunBounded({Prog(c, "devcmd_bench_client"), "pty-ping", "--pty",
                                                  raw.Address(), "--count", "2000", "--fresh"},
                                                 60.0);
                        if (const auto v = ResultField(f.out, "mean_ns");
                            v && f.exit.exited && f.exit.status == 0)
                            ptyFresh.push_back(*v);
                    }
                }
                if (devcmdTurn && !c.baseline.empty()) {
                    const Run b = RunBounded({BaseProg(c, "devcmd_bench_client"), "firmup-serial", "--pty",
                                              dev.Address(), "--file", img[s]},
                                             60.0);
                    if (b.exit.exited && b.exit.status == 0)
                        base[s].push_back(static_cast<double>(b.exit.ns));
                }
                if (devcmdTurn) {
                    const DeviceCost cost(dev);
                    const Run r = RunBounded({Prog(c, "devcmd_bench_client"), "firmup-serial", "--pty",
                                              dev.Address(), "--file", img[s]},
                                             60.0);
                    if (!r.exit.exited || r.exit.status != 0) {
                        ++ourFailed;
                        continue;
                    }
                    cost.Add(r.out, devCpuPerChunk);
                    ours[s].push_back(static_cast<double>(r.exit.ns));
                    const double inNs = ResultField(r.out, "ns").value_or(-1);
                    const double chunks = ResultField(r.out, "chunks").value_or(0);
                    if (s == 1 && roundTrip > 0 && inNs > 0 && chunks > 0)
                        perChunkOverTrip.push_back(inNs / chunks - roundTrip);
                } else {
                    // XMODEM on a pty stalls now and then (a lost block waits
                    // for lrzsz's resend timer, seconds). Its marginal cost is
                    // therefore taken from the streaming parts of every run,
                    // stalls left out (its best showing); whole times come
                    // from the runs that finished in their bound.
                    const ModemRun m = RunModem(c, img[s], true, s == 0 ? 8.0 : 12.0);
                    ++attempts;
                    killed += m.killed;
                    if (m.stalled || !m.ok) ++stalls;
                    if (m.streamBlockNs > 0) xmStream.push_back(m.streamBlockNs);
                    if (m.ok) xm[s].push_back(m.ns);
                    if (m.ok && !m.stalled) xmClean[s].push_back(m.ns);
                }
            }
            if (!devcmdTurn) {
                const ModemRun z = RunModem(c, img[1], false, 10.0);
                killed += z.killed;
                if (z.ok) zm.push_back(z.ns);
            }
        }
    }
    const double ourMarginal = (Median(ours[1]) - Median(ours[0])) / 3072.0;
    const double peerMarginal = xmStream.empty() ? -1 : Median(xmStream);
    Row per;
    per.id = "b";
    per.what = "FirmUpSerial vs XMODEM-1K, marginal per 1 KiB block";
    per.devcmd = Us(ourMarginal);
    per.peer = xmStream.empty() ? "no data" : Us(peerMarginal);
    per.ratio = ourMarginal > 0 && peerMarginal > 0 ? ourMarginal / peerMarginal : -1;
    per.target = "<= 0.80";
    per.limit = 0.80;
    per.note = "devcmd (t(4 MiB) - t(1 MiB)) / 3072; XMODEM while streaming, stalls left out, " +
               std::to_string(xmStream.size()) + " runs; device CPU " + Us(Median(devCpuPerChunk)) +
               " a chunk";
    if (!xm[0].empty() && !xm[1].empty()) {
        // The difference of whole times, as a user would time the two
        // transfers: XMODEM's stalls fall on either size at random.
        const double whole = (Median(xm[1]) - Median(xm[0])) / 3072.0;
        per.note +=
            "; XMODEM from whole finished runs, stalls and all, " +
            (whole > 0 ? Us(whole) + Fmt(" (ratio %.2f)", ourMarginal / whole) : std::string("not positive"));
    }
    if (!xmClean[0].empty() && !xmClean[1].empty())
        per.note +=
            "; XMODEM from whole clean runs " + Us((Median(xmClean[1]) - Median(xmClean[0])) / 3072.0);
    if (!base[0].empty() && !base[1].empty()) {
        const double b = (Median(base[1]) - Median(base[0])) / 3072.0;
        per.note += Before(Us(b), peerMarginal > 0 ? b / peerMarginal : -1);
    }
    AddRow(per);
    if (!toRaw[0].empty() && !toRaw[1].empty()) {
        Row mr;
        mr.id = "b0";
        mr.what = "the same to a minimal serial responder, per block";
        const double m = (Median(toRaw[1]) - Median(toRaw[0])) / 3072.0;
        mr.devcmd = Us(m);
        mr.peer = per.peer;
        mr.ratio = m > 0 && peerMarginal > 0 ? m / peerMarginal : -1;
        mr.target = "information";
        mr.note = "the simulated device's own cost left out; the port is still opened for every chunk";
        AddRow(mr);
    }
    if (!ptyTrips.empty() && !perChunkOverTrip.empty()) {
        Row pr;
        pr.id = "b2";
        pr.what = "FirmUpSerial per chunk minus a pty round trip (port open)";
        const double trip = Median(ptyTrips);
        const double over = Median(perChunkOverTrip);
        pr.value = over / 1000.0;
        pr.devcmd = Us(trip + over);
        pr.peer = Us(trip);
        pr.ratio = (trip + over) / trip;
        pr.target = "<= +20 us";
        pr.valueLimit = 20.0;
        pr.note = Fmt("%+.1f us a chunk", pr.value) +
                  " (median over the rounds of the 4 MiB upload's in-process time per chunk less the round "
                  "trip of the same round; by the marginal cost " +
                  Fmt("%+.1f us", ourMarginal > 0 ? (ourMarginal - trip) / 1000.0 : 0.0) +
                  "); the round trip: a chunk-sized packet and the minimal responder's answer, the port kept "
                  "open, its mean";
        AddRow(pr);
    }
    if (!ptyTrips.empty() && !ptyFresh.empty()) {
        Row fr;
        fr.id = "bf";
        fr.what = "floor: pty round trip, port opened per trip vs kept open";
        const double trip = Median(ptyTrips);
        const double fresh = Median(ptyFresh);
        fr.devcmd = Us(fresh);
        fr.peer = Us(trip);
        fr.ratio = fresh / trip;
        fr.target = "information";
        fr.note = Fmt("%+.1f us a round trip", (fresh - trip) / 1000.0) +
                  "; no library: the port checked, opened, locked, set, flushed and put back per round trip "
                  "as every serial exchange must, to the minimal responder";
        AddRow(fr);
    }
    Row dc;
    dc.id = "bv";
    dc.what = "the simulated serial device's own processor time per chunk";
    dc.value = OwnCpuUs(devCpuPerChunk, rawCpuPerChunk);
    dc.devcmd = Us(Median(devCpuPerChunk));
    dc.peer = Us(Median(rawCpuPerChunk));
    dc.target = "own <= 8 us";
    dc.valueLimit = 8.0;
    dc.note =
        Fmt("own: %.1f us", dc.value) +
        " above the minimal serial responder's (peer: a blocking read and write, nothing else) on the same "
        "uploads";
    AddRow(dc);
    for (int s = 0; s < 2; ++s) {
        Row w;
        w.id = s == 0 ? "b1" : "b4";
        w.what = std::string("FirmUpSerial vs XMODEM-1K, whole ") + (s == 0 ? "1 MiB" : "4 MiB");
        w.devcmd = Secs(Median(ours[s]));
        w.peer = xm[s].empty() ? "none finished" : Secs(Median(xm[s]));
        w.ratio = !ours[s].empty() && !xm[s].empty() ? Median(ours[s]) / Median(xm[s]) : -1;
        w.note = "XMODEM runs finished in " + std::string(s == 0 ? "8" : "12") +
                 " s: " + std::to_string(xm[s].size()) +
                 ", of them without a stall: " + std::to_string(xmClean[s].size()) +
                 (xmClean[s].empty() ? "" : " (median " + Secs(Median(xmClean[s])) + ")");
        AddRow(w);
    }
    Row z;
    z.id = "bz";
    z.what = "FirmUpSerial 4 MiB vs ZMODEM (streaming), per KiB";
    z.devcmd = Us(Median(ours[1]) / 4096.0);
    z.peer = Us(Median(zm) / 4096.0);
    z.ratio = !zm.empty() && !ours[1].empty() ? Median(ours[1]) / Median(zm) : -1;
    z.target = "reference";
    AddRow(z);
    char buf[256];
    std::snprintf(
        buf, sizeof buf,
        "b: XMODEM attempts %d, of which stalled (no progress for 0.3 s, or not done in the bound) %d; "
        "lrzsz peers ended by id: %d; failed devcmd runs: %d",
        attempts, stalls, killed, ourFailed);
    gNotes.push_back(buf);
}

}  // namespace devcmd::bench
