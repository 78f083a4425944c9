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
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "bench/bench_util.h"

namespace {

using devcmd::bench::Args;
using devcmd::bench::Median;
using devcmd::bench::NowNs;
using devcmd::bench::ReadyAddress;

// ---------------------------------------------------------------------------
// Child processes
// ---------------------------------------------------------------------------

// Every child still running, so that any way out ends them. The set is
// also kept in a file (--pids), so that the script that started the driver
// can end them by their ids should the driver itself be killed.
std::set<pid_t> gChildren;
std::string gPidFile;

void WritePidFile() {
    if (gPidFile.empty()) return;
    const std::string tmp = gPidFile + ".new";
    FILE* f = std::fopen(tmp.c_str(), "w");
    if (f == nullptr) return;
    for (pid_t pid : gChildren) std::fprintf(f, "%d\n", static_cast<int>(pid));
    std::fclose(f);
    std::rename(tmp.c_str(), gPidFile.c_str());
}

void KillChildren() {
    for (pid_t pid : gChildren) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    gChildren.clear();
    WritePidFile();
}

void OnSignal(int sig) {
    // Async-signal-safe enough: kill() and waitpid() only.
    for (pid_t pid : gChildren) kill(pid, SIGKILL);
    signal(sig, SIG_DFL);
    raise(sig);
}

struct Io {
    int in = -1;   // becomes the child's standard input (-1: /dev/null)
    int out = -1;  // standard output (-1: /dev/null)
    int err = -1;  // standard error (-1: /dev/null)
    std::string cwd;
};

pid_t Spawn(const std::vector<std::string>& argv, const Io& io) {
    const pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        const int null = open("/dev/null", O_RDWR);
        dup2(io.in >= 0 ? io.in : null, 0);
        dup2(io.out >= 0 ? io.out : null, 1);
        dup2(io.err >= 0 ? io.err : null, 2);
        if (!io.cwd.empty() && chdir(io.cwd.c_str()) != 0) _exit(126);
        // The child is its own process group, so that a terminal's signals
        // reach the driver alone, which then ends the child by its id.
        setpgid(0, 0);
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    gChildren.insert(pid);
    WritePidFile();
    return pid;
}

struct Exit {
    bool exited = false;  // false: still running when the time was up
    int status = -1;      // exit status (or 128 + signal)
    int64_t ns = 0;       // from the start given to the exit
};

// Waits for pid until deadlineNs (monotonic). Does not kill it.
Exit WaitUntil(pid_t pid, int64_t startNs, int64_t deadlineNs) {
    Exit e;
    // A descriptor that becomes readable when the child exits, for an exact
    // wake-up (the C library of this platform does not declare the call
    // for C++).
    const int pfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    for (;;) {
        int st = 0;
        const pid_t r = waitpid(pid, &st, WNOHANG);
        if (r == pid) {
            e.exited = true;
            e.ns = NowNs() - startNs;
            e.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            gChildren.erase(pid);
            WritePidFile();
            break;
        }
        const int64_t left = deadlineNs - NowNs();
        if (left <= 0) break;
        if (pfd >= 0) {
            pollfd p{pfd, POLLIN, 0};
            poll(&p, 1, static_cast<int>(std::min<int64_t>(left / 1000000 + 1, 1000)));
        } else {
            usleep(200);
        }
    }
    if (pfd >= 0) close(pfd);
    return e;
}

void KillChild(pid_t pid) {
    if (gChildren.count(pid) == 0) return;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    gChildren.erase(pid);
    WritePidFile();
}

// Runs a program to its end (or kills it at the bound) and returns its exit
// and standard output.
struct Run {
    Exit exit;
    std::string out;
};

Run RunBounded(const std::vector<std::string>& argv, double boundS, const std::string& cwd = "") {
    int pipeFd[2];
    Run r;
    if (pipe2(pipeFd, O_CLOEXEC) != 0) return r;
    Io io;
    io.out = pipeFd[1];
    io.err = 2;
    io.cwd = cwd;
    const int64_t t0 = NowNs();
    const pid_t pid = Spawn(argv, io);
    close(pipeFd[1]);
    if (pid < 0) {
        close(pipeFd[0]);
        return r;
    }
    const int64_t deadline = t0 + static_cast<int64_t>(boundS * 1e9);
    // Read while waiting, so that a talkative child never blocks on a full pipe.
    fcntl(pipeFd[0], F_SETFL, O_NONBLOCK);
    char buf[4096];
    for (;;) {
        pollfd p{pipeFd[0], POLLIN, 0};
        const int64_t left = deadline - NowNs();
        if (left <= 0) break;
        poll(&p, 1, static_cast<int>(std::min<int64_t>(left / 1000000 + 1, 1000)));
        const ssize_t n = read(pipeFd[0], buf, sizeof buf);
        if (n > 0) {
            r.out.append(buf, static_cast<size_t>(n));
            continue;
        }
        if (n == 0) break;  // the child closed its output: it is ending
    }
    r.exit = WaitUntil(pid, t0, deadline);
    if (!r.exit.exited) KillChild(pid);
    for (ssize_t n; (n = read(pipeFd[0], buf, sizeof buf)) > 0;) r.out.append(buf, static_cast<size_t>(n));
    close(pipeFd[0]);
    return r;
}

// "key=value" from a "RESULT ..." line of a child's output.
std::optional<double> ResultField(const std::string& out, const std::string& key,
                                  const std::string& match = "") {
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("RESULT", 0) != 0) continue;
        if (!match.empty() && line.find(match) == std::string::npos) continue;
        const std::string k = " " + key + "=";
        const size_t at = line.find(k);
        if (at == std::string::npos) continue;
        return std::strtod(line.c_str() + at + k.size(), nullptr);
    }
    return std::nullopt;
}

// Processor time that a process has used so far, all its threads, in
// nanoseconds: the scheduler's own account (the first field of every
// thread's schedstat), read from outside, so that a device program needs
// to measure nothing itself. -1 when it cannot be read.
double ProcessCpuNs(pid_t pid) {
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return -1;
    double sum = 0;
    bool any = false;
    while (const dirent* e = readdir(d)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        std::ifstream in(dir + "/" + e->d_name + "/schedstat");
        double ns = 0;
        if (in >> ns) {
            sum += ns;
            any = true;
        }
    }
    closedir(d);
    return any ? sum : -1;
}

// A long-running device program (devcmd sim, or a minimal responder): its
// first line on standard output is the ready event naming its address;
// closing its standard input ends it.
class Server {
  public:
    bool Start(const std::vector<std::string>& argv) {
        int in[2];
        int out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return false;
        Io io;
        io.in = in[0];
        io.out = out[1];
        io.err = 2;
        pid_ = Spawn(argv, io);
        close(in[0]);
        close(out[1]);
        toChild_ = in[1];
        fromChild_ = fdopen(out[0], "r");
        if (pid_ < 0 || fromChild_ == nullptr) return false;
        address_ = ReadyAddress(ReadLine(5000));
        return !address_.empty();
    }
    ~Server() { Stop(); }
    void Stop() {
        if (toChild_ >= 0) close(toChild_);
        toChild_ = -1;
        if (pid_ > 0) {
            const Exit e = WaitUntil(pid_, NowNs(), NowNs() + 3000000000LL);
            if (!e.exited) KillChild(pid_);
        }
        pid_ = -1;
        if (fromChild_ != nullptr) fclose(fromChild_);
        fromChild_ = nullptr;
    }
    const std::string& Address() const { return address_; }
    // The processor time the program has used so far (ProcessCpuNs).
    double CpuNs() const { return pid_ > 0 ? ProcessCpuNs(pid_) : -1; }

  private:
    std::string ReadLine(int timeoutMs) {
        pollfd p{fileno(fromChild_), POLLIN, 0};
        if (poll(&p, 1, timeoutMs) <= 0) return "";
        char buf[512];
        if (std::fgets(buf, sizeof buf, fromChild_) == nullptr) return "";
        std::string s = buf;
        while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
        return s;
    }
    pid_t pid_ = -1;
    int toChild_ = -1;
    FILE* fromChild_ = nullptr;
    std::string address_;
};

// A device's processor time per command over one run of a client: taken
// from outside around the run, over the commands that the client sent (its
// RESULT line's chunks= or commands=; resends after a lost answer aside).
struct DeviceCost {
    explicit DeviceCost(const Server& s) : server(s), before(s.CpuNs()) {}
    // Appends the cost per command of the run that just ended to `out`.
    void Add(const std::string& clientOut, std::vector<double>& out) const {
        const double after = server.CpuNs();
        const double commands =
            ResultField(clientOut, "chunks").value_or(ResultField(clientOut, "commands").value_or(0));
        if (before >= 0 && after >= before && commands > 0) out.push_back((after - before) / commands);
    }
    const Server& server;
    double before;
};

// ---------------------------------------------------------------------------
// Helpers
// ---------------------------------------------------------------------------

bool WriteRandomFile(const std::string& path, size_t size, uint32_t seed) {
    std::mt19937 gen(seed);
    std::vector<uint8_t> data(size);
    for (auto& b : data) b = static_cast<uint8_t>(gen());
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    const bool ok = std::fwrite(data.data(), 1, size, f) == size;
    return std::fclose(f) == 0 && ok;
}

int64_t FileSize(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

bool Exists(const std::string& path) {
    return access(path.c_str(), X_OK) == 0;
}

// A UDP port of 127.0.0.1 that is free right now.
uint16_t FreeUdpPort() {
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    close(s);
    return ntohs(a.sin_port);
}

std::string Fmt(const char* fmt, double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, fmt, v);
    return buf;
}

// One line of the final table.
// A simulated device's own processor time per chunk, in microseconds: what
// it spends beyond a responder that only receives and answers, on the same
// uploads. The rest (the receive, the send, being woken) is the kernel's and
// is charged to any device process alike. -1 when either was not measured.
double OwnCpuUs(const std::vector<double>& device, const std::vector<double>& responder) {
    if (device.empty() || responder.empty()) return -1;
    const double own = (Median(device) - Median(responder)) / 1000.0;
    return own > 0 ? own : 0;
}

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

struct Config {
    std::string bin;
    std::string work;
    int rounds = 5;
    std::string cases;
    bool root = false;
    // Optional: a folder with the same programs built from an earlier state
    // of the library; each devcmd measurement is then repeated with them in
    // the same round, for before/after figures from one run.
    std::string baseline;
    // The devcmd command-line tool, whose `devcmd sim` is the simulated device.
    std::string sim;
};

// `devcmd sim` as the benchmarks run it: one device (UDP on 127.0.0.1, any
// free port, or serial on a new pseudo-terminal) taking firmware uploads
// with the benchmarks' VCID, no relay, the JSON ready line, ended by closing
// its standard input.
std::vector<std::string> SimArgs(const Config& c, bool serial) {
    char vcid[16];
    std::snprintf(vcid, sizeof vcid, "0x%04x", static_cast<unsigned>(devcmd::bench::kFirmVcid));
    std::vector<std::string> a = {c.sim, "sim", "--json", "--watch-stdin", "--no-relay", "--firmware-vcid",
                                  vcid};
    if (serial) {
        a.insert(a.end(), {"--no-udp", "--serial"});
    } else {
        a.insert(a.end(), {"--udp", "127.0.0.1:0"});
    }
    return a;
}

std::string Prog(const Config& c, const char* name) {
    return c.bin + "/" + name;
}
std::string BaseProg(const Config& c, const char* name) {
    return c.baseline + "/" + name;
}
std::string Before(const std::string& what, double ratio) {
    return "; before: " + what + (ratio >= 0 ? Fmt(" (ratio %.2f)", ratio) : "");
}

// ---------------------------------------------------------------------------
// a: FirmUp against atftp
// ---------------------------------------------------------------------------

void CaseA(const Config& c) {
    std::printf("\n[a] FirmUp 4 MiB over UDP vs atftp --put (blksize 1024), 127.0.0.1\n");
    const std::string image = c.work + "/img4.bin";
    const std::string srv = c.work + "/tftproot";
    mkdir(srv.c_str(), 0777);
    chmod(srv.c_str(), 0777);
    Server dev;
    Server raw;
    if (!dev.Start(SimArgs(c, false)) || !raw.Start({Prog(c, "devcmd_bench_responder"), "udp"})) {
        gNotes.push_back("a: a device did not start");
        return;
    }
    const uint16_t tftpPort = FreeUdpPort();
    std::vector<std::string> atftpd = {
        "atftpd",         "--daemon",  "--no-fork", "--port",   std::to_string(tftpPort),
        "--bind-address", "127.0.0.1", "--logfile", "/dev/null"};
    if (c.root) {
        atftpd.insert(atftpd.end(), {"--user", "nobody", "--group", "nogroup"});
    }
    atftpd.push_back(srv);
    Io io;
    const pid_t server = Spawn(atftpd, io);
    // Ready once a small put goes through.
    const std::string probe = c.work + "/probe.bin";
    WriteRandomFile(probe, 1024, 7);
    bool up = false;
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
                if (f.exit.exited && f.exit.status == 0) floorRuns.push_back(static_cast<double>(f.exit.ns));
                const DeviceCost rawCost(raw);
                const Run m = RunBounded(
                    {Prog(c, "devcmd_bench_client"), "firmup", "--port", raw.Address(), "--file", image},
                    60.0);
                if (m.exit.exited && m.exit.status == 0) {
                    rawCost.Add(m.out, rawCpuPerChunk);
                    toRaw.push_back(static_cast<double>(m.exit.ns));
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
                const DeviceCost cost(dev);
                const Run r = RunBounded(
                    {Prog(c, "devcmd_bench_client"), "firmup", "--port", dev.Address(), "--file", image},
                    60.0);
                if (!r.exit.exited || r.exit.status != 0) {
                    ++failures;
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
    const double chunks = 4096;
    Row row;
    row.id = "a";
    row.what = "FirmUp 4 MiB vs atftp put (blksize 1024)";
    row.devcmd = Secs(Median(ours));
    row.peer = Secs(Median(theirs));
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

// ---------------------------------------------------------------------------
// b: FirmUpSerial against XMODEM-1K
// ---------------------------------------------------------------------------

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
        if (gChildren.count(pid) == 0) continue;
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

void CaseB(const Config& c) {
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

// ---------------------------------------------------------------------------
// c: ParaFirmUp on the namespace rig
// ---------------------------------------------------------------------------

void CaseC(const Config& c) {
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
        gNotes.push_back("c: the rig run failed (status " + std::to_string(r.exit.status) + ")");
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

// ---------------------------------------------------------------------------
// d: CmdEther against a plain UDP ping-pong
// ---------------------------------------------------------------------------

void CaseD(const Config& c) {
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
    auto trips = [&](const std::string& prog, const char* mode, Server& s, std::vector<double>& out,
                     std::vector<double>* cpu) {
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
            const bool devcmdTurn = (side == 0) == (round % 2 == 0);
            if (!devcmdTurn) {
                trips(client, "udp-ping", raw, floor, &rawCpu);
                continue;
            }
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
    auto ratio = [&](const std::vector<double>& v) {
        return !v.empty() && floorMedian > 0 ? Median(v) / floorMedian : -1;
    };
    const double freshMedian = fresh.empty() ? -1 : Median(fresh);
    Row row;
    row.id = "d";
    row.what = "CmdEther round trip vs its floor d0";
    row.devcmd = Us(Median(ours));
    row.peer = Us(freshMedian);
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
    dp.ratio = ratio(ours);
    dp.target = "information";
    AddRow(dp);
    Row sim;
    sim.id = "ds";
    sim.what = "CmdEther to the simulated device vs to the minimal one";
    sim.devcmd = Us(Median(toSim));
    sim.peer = Us(Median(toEcho));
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

// ---------------------------------------------------------------------------
// e: memory
// ---------------------------------------------------------------------------

void CaseE(const Config& c) {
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
        const double chunks = ResultField(r.out, "chunks", tag).value_or(1);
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

// ---------------------------------------------------------------------------
// m: micro-benchmarks
// ---------------------------------------------------------------------------

void CaseM(const Config& c) {
    std::printf("\n[m] Micro-benchmarks of the byte paths (Google Benchmark)\n");
    const Run r = RunBounded({Prog(c, "devcmd_bench_micro"), "--benchmark_min_time=0.2"}, 120.0);
    std::fputs(r.out.c_str(), stdout);
}

// ---------------------------------------------------------------------------
// i: the library's instructions per chunk and per command (callgrind)
// ---------------------------------------------------------------------------

// Instructions executed inside `fn` (and what it calls) by one run of a
// client under callgrind: a figure that the machine's load does not move.
std::optional<double> CallgrindIr(const Config& c, const std::string& client, std::vector<std::string> args,
                                  const std::string& fn) {
    const std::string out = c.work + "/callgrind.out";
    unlink(out.c_str());
    // Looking for the answer before sleeping is left out: how often it looks
    // depends on the device's turnaround, not on the library's work.
    std::vector<std::string> argv = {"valgrind",
                                     "--tool=callgrind",
                                     "--toggle-collect=" + fn,
                                     "--toggle-collect=*AnswerSpin::Await*",
                                     "--callgrind-out-file=" + out,
                                     client};
    argv.insert(argv.end(), args.begin(), args.end());
    const Run r = RunBounded(argv, 240.0);
    if (!r.exit.exited || r.exit.status != 0) return std::nullopt;
    std::ifstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("summary:", 0) == 0 || line.rfind("totals:", 0) == 0)
            return std::strtod(line.c_str() + line.find(':') + 1, nullptr);
    }
    return std::nullopt;
}

void CaseI(const Config& c) {
    std::printf("\n[i] Instructions per chunk and per command inside the library (callgrind)\n");
    const Run probe = RunBounded({"valgrind", "--version"}, 10.0);
    if (!probe.exit.exited || probe.exit.status != 0) {
        gNotes.push_back("i: valgrind is not installed (scripts/setup installs it)");
        return;
    }
    Server raw;
    if (!raw.Start({Prog(c, "devcmd_bench_responder"), "udp"})) {
        gNotes.push_back("i: the responder did not start");
        return;
    }
    const std::string image = c.work + "/img256k.bin";
    WriteRandomFile(image, 256 << 10, 256);
    const double chunks = 256;
    const double commands = 2000 + 50;  // the client's warm-up included
    struct Case {
        const char* id;
        const char* what;
        std::vector<std::string> args;
        const char* fn;
        double per;
    };
    const Case cases[] = {
        {"ia",
         "FirmUp instructions per chunk",
         {"firmup", "--port", raw.Address(), "--file", image},
         "FirmUp",
         chunks},
        {"id",
         "CmdEther instructions per command",
         {"cmdether", "--port", raw.Address(), "--count", "2000"},
         "CmdEther",
         commands},
    };
    for (const Case& k : cases) {
        const auto now = CallgrindIr(c, Prog(c, "devcmd_bench_client"), k.args, k.fn);
        Row row;
        row.id = k.id;
        row.what = k.what;
        row.devcmd = now ? Fmt("%.0f", *now / k.per) : "failed";
        row.peer = "-";
        row.target = "information";
        row.note =
            "valgrind --tool=callgrind --toggle-collect=" + std::string(k.fn) +
            ", to the minimal responder; the system calls' own work and the looking for the answer not "
            "counted";
        if (!c.baseline.empty()) {
            const auto before = CallgrindIr(c, BaseProg(c, "devcmd_bench_client"), k.args, k.fn);
            if (before) {
                row.peer = Fmt("%.0f before", *before / k.per);
                if (now) row.ratio = *now / *before;
            }
        }
        AddRow(row);
    }
}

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

void PrintTable() {
    std::printf("\n== devcmd benchmarks: %s ==\n", MachineLine().c_str());
    std::printf("%-4s %-54s %14s %18s %7s %-10s %s\n", "case", "what", "devcmd", "peer", "ratio", "target",
                "met");
    bool all = true;
    for (const Row& r : gRows) {
        const std::string ratio = r.ratio >= 0 ? Fmt("%.2f", r.ratio) : "-";
        std::string met;
        if (r.verdict >= 0) {
            met = r.verdict == 1 ? "yes" : "NO";
            all = all && r.verdict == 1;
        }
        std::printf("%-4s %-54s %14s %18s %7s %-10s %s\n", r.id.c_str(), r.what.c_str(), r.devcmd.c_str(),
                    r.peer.c_str(), ratio.c_str(), r.target.c_str(), met.c_str());
        if (!r.note.empty()) std::printf("     %s\n", r.note.c_str());
    }
    for (const std::string& n : gNotes) std::printf("note: %s\n", n.c_str());
    std::printf("targets: %s\n", all ? "all met" : "NOT all met");
}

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
        switch (k) {
            case 'a':
                CaseA(c);
                break;
            case 'b':
                CaseB(c);
                break;
            case 'c':
                CaseC(c);
                break;
            case 'd':
                CaseD(c);
                break;
            case 'e':
                CaseE(c);
                break;
            case 'i':
                CaseI(c);
                break;
            case 'm':
                CaseM(c);
                break;
            default:
                break;
        }
    }
    KillChildren();
    PrintTable();
    std::printf("total time %.1f s\n", static_cast<double>(NowNs() - t0) / 1e9);
    return 0;
}
