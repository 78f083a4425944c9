// The benchmark driver: runs devcmd and the programs its users would pick
// instead side by side, on this machine, in one run, alternating the two
// sides round by round, and prints medians and ratios (devcmd / peer).
//
//   devcmd_bench --bin DIR --sim TOOL --work DIR [--rounds 5] [--cases abcdem]
//
// DIR holds the benchmark programs (devcmd_bench_client, _responder, _para,
// _micro); TOOL is the devcmd command-line tool, whose `devcmd sim` is the
// simulated device of every case; the work folder receives the images and
// the peers' files. The peers (atftp and atftpd, sz and rz) must be
// installed (bench/run does that). Every program the driver starts is
// bounded in time and ended by its process id on every path out, a stuck
// one counted.
//
// Cases:
//   a  FirmUp of 4 MiB to the simulated UDP device (devcmd sim), against
//      atftp --put (blksize 1024) to atftpd, both on 127.0.0.1
//   b  FirmUpSerial over a pseudo-terminal to the simulated serial device,
//      against sz --xmodem --1k to rz on a pty pair, at 1 and 4 MiB: whole
//      times and the marginal cost per 1 KiB block; ZMODEM for reference
//   c  ParaFirmUp of 1 MiB to 1, 8, 32, 64 devices on the namespace rig
//   d  CmdEther round trip against a plain blocking UDP ping-pong
//   e  peak memory and heap allocations of a 4 MiB upload
//   m  micro-benchmarks of the byte paths

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "bench/driver/driver.h"

namespace {

using namespace devcmd::bench;

// The cases by the letter that --cases names them with.
struct Case {
    char key;
    void (*run)(const Config&);
};
constexpr Case kCases[] = {
    {'a', UploadVersusTftp},
    {'b', SerialUploadVersusXmodem},
    {'c', ParallelUploadOnRig},
    {'d', RoundTripVersusPingPong},
    {'e', UploadMemory},
    {'i', InstructionCounts},
    {'m', BytePathMicrobenchmarks},
};

}  // namespace

int main(int argc, char** argv) {
    const Args args(argc, argv, 1);
    Config c;
    c.bin = args.Str("bin", ".");
    c.work = args.Str("work", "/tmp/devcmd-bench");
    c.rounds = static_cast<int>(args.Int("rounds", 5));
    c.cases = args.Str("cases", "abcdeim");
    c.baseline = args.Str("baseline", "");
    c.sim = args.Str("sim", c.bin + "/../tools/devcmd");
    gPidFile = args.Str("pids", "");
    c.root = geteuid() == 0;
    std::atexit(KillChildren);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) signal(sig, OnSignal);
    signal(SIGPIPE, SIG_IGN);
    mkdir(c.work.c_str(), 0755);
    chmod(c.work.c_str(), 0755);
    if (!WriteRandomFile(c.work + "/img1.bin", 1 << 20, 1) ||
        !WriteRandomFile(c.work + "/img4.bin", 4 << 20, 4)) {
        std::fprintf(stderr, "cannot write the images to %s\n", c.work.c_str());
        return 1;
    }
    setvbuf(stdout, nullptr, _IOLBF, 0);
    std::printf("devcmd benchmarks, %d rounds, cases %s\n", c.rounds, c.cases.c_str());
    const int64_t t0 = NowNs();
    for (char k : c.cases) {
        for (const Case& known : kCases) {
            if (known.key == k) known.run(c);
        }
    }
    KillChildren();
    PrintTable();
    std::printf("total time %.1f s\n", static_cast<double>(NowNs() - t0) / 1e9);
    return 0;
}
