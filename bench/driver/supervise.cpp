// The driver's child processes: started in groups of their own, bounded in
// time, and ended by their ids on every way out.

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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

Run RunBounded(const std::vector<std::string>& argv, double boundS, const std::string& cwd) {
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
