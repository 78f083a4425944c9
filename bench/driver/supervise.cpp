// The driver's child processes: started in groups of their own, bounded in
// time, and ended by their ids on every way out.

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "bench/driver/supervise.h"

namespace devcmd::bench {

std::string gPidFile;

namespace {

// Every child still running, so that any way out ends them. The set is
// also kept in a file (--pids), so that the script that started the driver
// can end them by their ids should the driver itself be killed.
std::set<pid_t> gChildren;

void WritePidFile() {
    if (gPidFile.empty()) return;
    const std::string tmp = gPidFile + ".new";
    FILE* f = std::fopen(tmp.c_str(), "w");
    if (f == nullptr) return;
    for (pid_t pid : gChildren) std::fprintf(f, "%d\n", static_cast<int>(pid));
    std::fclose(f);
    std::rename(tmp.c_str(), gPidFile.c_str());
}

void Remember(pid_t pid) {
    gChildren.insert(pid);
    WritePidFile();
}

void Forget(pid_t pid) {
    gChildren.erase(pid);
    WritePidFile();
}

}  // namespace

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

pid_t Spawn(const std::vector<std::string>& argv, const Io& io) {
    util::SpawnOptions spawn;
    spawn.in = io.in;
    spawn.out = io.out;
    spawn.err = io.err;
    spawn.cwd = io.cwd;
    // The child is its own process group, so that a terminal's signals
    // reach the driver alone, which then ends the child by its id.
    spawn.ownGroup = true;
    const pid_t pid = util::Spawn(argv, spawn);
    if (pid > 0) Remember(pid);
    return pid;
}

Exit WaitUntil(pid_t pid, int64_t startNs, int64_t deadlineNs) {
    const Exit e = util::WaitUntil(pid, startNs, deadlineNs);
    if (e.exited) Forget(pid);
    return e;
}

void KillChild(pid_t pid) {
    if (gChildren.count(pid) == 0) return;
    util::Kill(pid);
    Forget(pid);
}

Run RunBounded(const std::vector<std::string>& argv, double boundS, const std::string& cwd) {
    util::RunOptions options;
    options.spawn.err = util::kInherit;
    options.spawn.cwd = cwd;
    options.spawn.ownGroup = true;
    options.captureErr = false;
    options.timeoutMs = static_cast<int>(boundS * 1000);
    options.started = Remember;
    options.reaped = Forget;
    const util::RunResult r = util::Run(argv, options);
    return Run{r.exit, r.out};
}

// "key=value" from a "RESULT ..." line of a child's output.
std::optional<double> ResultField(const std::string& out, const std::string& key, const std::string& match) {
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

bool IsChild(pid_t pid) {
    return gChildren.count(pid) != 0;
}

bool Server::Start(const std::vector<std::string>& argv) {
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

void Server::Stop() {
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

std::string Server::ReadLine(int timeoutMs) {
    pollfd p{fileno(fromChild_), POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0) return "";
    char buf[512];
    if (std::fgets(buf, sizeof buf, fromChild_) == nullptr) return "";
    std::string s = buf;
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
}

}  // namespace devcmd::bench
