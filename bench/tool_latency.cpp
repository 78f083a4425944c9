// The command-line tool as a script meets it: the wall time of one
// `devcmd cmd` process, from its start to its exit, against `devcmd sim`
// (started once). Each run is a process of its own, timed from the outside
// as the peers of the benchmark driver are. Prints the median and the 90th
// percentile against the target of 10 ms; exits 1 when the median misses it.
//
//   devcmd_bench_tool_latency [--devcmd PATH] [--runs N]
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "util/process.h"

namespace {

constexpr double kTargetMs = 10.0;

double NowMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// Starts args with its standard output on outFd (the process runner of
// util/: no copy of this process, so the time is the tool's).
pid_t Spawn(const std::vector<std::string>& args, int outFd) {
    devcmd::util::SpawnOptions spawn;
    spawn.out = outFd;
    return devcmd::util::Spawn(args, spawn);
}

}  // namespace

int main(int argc, char** argv) {
    std::string devcmd = DEVCMD_TOOL_BINARY;
    int runs = 50;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--devcmd") == 0) devcmd = argv[i + 1];
        if (std::strcmp(argv[i], "--runs") == 0) runs = std::max(1, std::atoi(argv[i + 1]));
    }

    int pipeFd[2];
    if (pipe(pipeFd) != 0) return 3;
    const pid_t sim =
        Spawn({devcmd, "--json", "sim", "--udp", "127.0.0.1:0", "--no-relay", "--for", "120"}, pipeFd[1]);
    close(pipeFd[1]);
    if (sim < 0) {
        std::fprintf(stderr, "tool_latency: cannot start %s\n", devcmd.c_str());
        return 3;
    }
    // The "ready" line names the UDP port.
    std::string ready;
    int port = 0;
    const double until = NowMs() + 10000;
    while (port == 0 && NowMs() < until) {
        pollfd p{pipeFd[0], POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        char buf[512];
        const ssize_t n = read(pipeFd[0], buf, sizeof buf);
        if (n <= 0) break;
        ready.append(buf, static_cast<size_t>(n));
        const size_t nl = ready.find('\n');
        if (nl != std::string::npos)
            port = std::atoi(devcmd::bench::ReadyAddress(ready.substr(0, nl)).c_str());
    }
    if (port == 0) {
        std::fprintf(stderr, "tool_latency: the simulator did not start\n");
        kill(sim, SIGKILL);
        waitpid(sim, nullptr, 0);
        return 3;
    }

    const int devnull = open("/dev/null", O_WRONLY);
    const std::vector<std::string> cmd = {devcmd,   "cmd",    "--udp",  "127.0.0.1:" + std::to_string(port),
                                          "--vcid", "0x1234", "--data", "01020304"};
    std::vector<double> times;
    int failed = 0;
    for (int k = 0; k < runs + 3; ++k) {
        const double start = NowMs();
        const pid_t pid = Spawn(cmd, devnull);
        int status = -1;
        if (pid > 0) waitpid(pid, &status, 0);
        const double ms = NowMs() - start;
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failed;
        if (k >= 3) times.push_back(ms);  // the first runs warm the caches
    }
    close(devnull);
    kill(sim, SIGTERM);
    waitpid(sim, nullptr, 0);
    close(pipeFd[0]);

    std::sort(times.begin(), times.end());
    const double median = times[times.size() / 2];
    const double p90 = times[std::min(times.size() - 1, times.size() * 9 / 10)];
    std::printf("devcmd cmd, one process per command against devcmd sim (UDP, loopback), %d runs\n", runs);
    std::printf("  median %.2f ms, p90 %.2f ms, min %.2f ms, max %.2f ms; target < %.0f ms: %s\n", median,
                p90, times.front(), times.back(), kTargetMs, median < kTargetMs ? "met" : "MISSED");
    if (failed) std::printf("  %d run(s) failed\n", failed);
    return failed == 0 && median < kTargetMs ? 0 : 1;
}
