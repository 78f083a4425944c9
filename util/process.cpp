#include "util/process.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string_view>

extern char** environ;

namespace devcmd::util {

namespace {

// Makes `fd` the child's stream `target` (in the child: async-signal-safe
// calls only). `null` is an open /dev/null.
bool Wire(int fd, int target, int null) {
    if (fd == kInherit) return true;
    const int from = fd == kDevNull ? null : fd;
    if (from == target) return fcntl(target, F_SETFD, 0) == 0;  // keep it across exec
    return dup2(from, target) == target;
}

// The caller's environment with `add` over it.
std::vector<char*> Environment(const std::vector<std::string>& add) {
    std::vector<char*> envp;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string_view have(*e);
        bool replaced = false;
        for (const std::string& a : add)
            replaced = replaced || have.substr(0, have.find('=') + 1) == a.substr(0, a.find('=') + 1);
        if (!replaced) envp.push_back(*e);
    }
    for (const std::string& a : add) envp.push_back(const_cast<char*>(a.c_str()));
    envp.push_back(nullptr);
    return envp;
}

// Reads what is there from fd into `to`; false once it is closed (or fails).
bool Drain(int fd, std::string& to) {
    char buf[8192];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
        to.append(buf, static_cast<size_t>(n));
        return true;
    }
    return n < 0 && (errno == EINTR || errno == EAGAIN);
}

int PollMs(int64_t leftNs) {
    return static_cast<int>(std::clamp<int64_t>(leftNs / 1000000 + 1, 0, 1000));
}

}  // namespace

int64_t MonotonicNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

std::string FindProgram(const std::string& name) {
    if (name.empty()) return {};
    if (name.find('/') != std::string::npos) return name;
    std::string path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
    path += ":/usr/sbin:/sbin:/usr/bin:/bin";
    std::stringstream dirs(path);
    for (std::string dir; std::getline(dirs, dir, ':');) {
        if (dir.empty()) continue;
        const std::string candidate = dir + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return {};
}

pid_t Spawn(const std::vector<std::string>& argv, const SpawnOptions& options) {
    if (argv.empty()) {
        errno = EINVAL;
        return -1;
    }
    // Everything the child needs is made before fork: between fork and exec
    // it makes only async-signal-safe calls.
    const std::string program = FindProgram(argv[0]);
    if (program.empty()) {
        errno = ENOENT;
        return -1;
    }
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> envp = Environment(options.env);
    const char* cwd = options.cwd.empty() ? nullptr : options.cwd.c_str();

    if (options.netns < 0) {
        // Without a namespace to enter, posix_spawn does it all: it starts
        // the child without copying the caller (fast from a large process,
        // and what a benchmark times is the program, not the copy) and runs
        // none of the caller's fork handlers.
        posix_spawn_file_actions_t actions;
        posix_spawnattr_t attr;
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attr);
        const int fds[3] = {options.in, options.out, options.err};
        for (int target = 0; target < 3; ++target) {
            if (fds[target] == kInherit) continue;
            if (fds[target] == kDevNull) {
                posix_spawn_file_actions_addopen(&actions, target, "/dev/null",
                                                 target == 0 ? O_RDONLY : O_WRONLY, 0);
            } else {
                // The same descriptor as its target stays open across exec.
                posix_spawn_file_actions_adddup2(&actions, fds[target], target);
            }
        }
        if (cwd != nullptr) posix_spawn_file_actions_addchdir_np(&actions, cwd);
        if (options.ownGroup) {
            posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
            posix_spawnattr_setpgroup(&attr, 0);
        }
        pid_t pid = -1;
        const int rc = posix_spawn(&pid, program.c_str(), &actions, &attr, args.data(), envp.data());
        posix_spawnattr_destroy(&attr);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) {
            errno = rc;
            return -1;
        }
        return pid;
    }
    // A namespace is entered in the child, between fork and exec.
    const pid_t pid = fork();
    if (pid != 0) return pid;  // the caller (or -1 with errno)
    const int null = open("/dev/null", O_RDWR);
    if (!Wire(options.in, 0, null) || !Wire(options.out, 1, null) || !Wire(options.err, 2, null)) _exit(126);
    if (setns(options.netns, CLONE_NEWNET) != 0) _exit(126);
    if (cwd != nullptr && chdir(cwd) != 0) _exit(126);
    if (options.ownGroup) setpgid(0, 0);
    execve(program.c_str(), args.data(), envp.data());
    _exit(127);
}

Exit WaitUntil(pid_t pid, int64_t startNs, int64_t deadlineNs) {
    Exit e;
    if (pid <= 0) return e;
    // A descriptor that becomes readable when the child exits, for an exact
    // wake-up (the C library of this platform does not declare the call for
    // C++); without one, short naps.
    const int pfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    for (;;) {
        int st = 0;
        const pid_t r = waitpid(pid, &st, WNOHANG);
        if (r == pid) {
            e.exited = true;
            e.ns = MonotonicNs() - startNs;
            if (WIFEXITED(st)) e.status = WEXITSTATUS(st);
            if (WIFSIGNALED(st)) e.signal = WTERMSIG(st);
            break;
        }
        if (r < 0 && errno != EINTR) break;  // no such child
        const int64_t left = deadlineNs - MonotonicNs();
        if (left <= 0) break;
        if (pfd >= 0) {
            pollfd p{pfd, POLLIN, 0};
            poll(&p, 1, PollMs(left));
        } else {
            usleep(200);
        }
    }
    if (pfd >= 0) close(pfd);
    return e;
}

void Kill(pid_t pid) {
    if (pid <= 0) return;
    kill(pid, SIGKILL);
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

RunResult Run(const std::vector<std::string>& argv, const RunOptions& options) {
    RunResult r;
    int out[2] = {-1, -1};
    int err[2] = {-1, -1};
    if (pipe2(out, O_CLOEXEC) != 0 || (options.captureErr && pipe2(err, O_CLOEXEC) != 0)) {
        r.why = std::strerror(errno);
        for (int fd : {out[0], out[1]})
            if (fd >= 0) close(fd);
        return r;
    }
    SpawnOptions spawn = options.spawn;
    spawn.out = out[1];
    if (options.captureErr) spawn.err = err[1];
    const int64_t start = MonotonicNs();
    const pid_t pid = Spawn(argv, spawn);
    const int spawnErrno = errno;
    close(out[1]);
    if (err[1] >= 0) close(err[1]);
    if (pid < 0) {
        r.why = std::strerror(spawnErrno);
        close(out[0]);
        if (err[0] >= 0) close(err[0]);
        errno = spawnErrno;
        return r;
    }
    r.started = true;
    if (options.started) options.started(pid);
    const int64_t deadline = start + static_cast<int64_t>(options.timeoutMs) * 1000000LL;
    const bool probing = options.probe && options.probeAfterMs >= 0;
    const int64_t probeAt = start + static_cast<int64_t>(options.probeAfterMs) * 1000000LL;
    bool probed = false;
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    while (fds[0].fd >= 0 || fds[1].fd >= 0) {
        const int64_t now = MonotonicNs();
        if (now >= deadline) {
            r.timedOut = true;
            break;
        }
        int64_t left = deadline - now;
        if (probing && !probed) {
            if (now >= probeAt) {
                options.probe(pid);
                probed = true;
            } else {
                left = std::min(left, probeAt - now);
            }
        }
        const int n = poll(fds, 2, PollMs(left));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            if (!Drain(fds[i].fd, i == 0 ? r.out : r.err)) {
                close(fds[i].fd);
                fds[i].fd = -1;
            }
        }
    }
    for (pollfd& p : fds)
        if (p.fd >= 0) close(p.fd);
    if (!r.timedOut) {
        r.exit = WaitUntil(pid, start, deadline);
        r.timedOut = !r.exit.exited;
    }
    if (!r.exit.exited) {
        // Killed at the bound; how it ended is still read (a program that
        // had exited but left its output open to a child of its own ended
        // by itself).
        kill(pid, SIGKILL);
        const Exit killed = WaitUntil(pid, start, INT64_MAX);
        r.exit.signal = killed.signal;
    }
    if (options.reaped) options.reaped(pid);
    return r;
}

}  // namespace devcmd::util
