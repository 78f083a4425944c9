#include "tests/support/tool_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string_view>

extern char** environ;

namespace devcmd::tooltest {

namespace {

int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Spawns argv with stdout and stderr on pipes (stdin from /dev/null);
// with errFd null, stderr goes to /dev/null.
pid_t Spawn(const std::vector<std::string>& argv, int* outFd, int* errFd,
            const std::vector<std::string>& env = {}) {
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0) return -1;
    if (pipe2(err, O_CLOEXEC) != 0) {
        close(out[0]);
        close(out[1]);
        return -1;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    if (errFd != nullptr) {
        posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    } else {
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    }
    // Under a user-mode emulator (the cross-builds' tests) the tool, a program
    // of the target, runs through the same emulator as this test.
    std::vector<std::string> command;
    const char* emulator = std::getenv("DEVCMD_EMULATOR");
    if (emulator != nullptr && *emulator != '\0' && !argv.empty() && argv[0] == ToolPath())
        command.push_back(emulator);
    command.insert(command.end(), argv.begin(), argv.end());
    std::vector<char*> args;
    for (const std::string& a : command) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // This process's environment, with `env` added over it.
    std::vector<char*> envp;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string_view have(*e);
        bool replaced = false;
        for (const std::string& add : env)
            replaced = replaced || have.substr(0, have.find('=') + 1) == add.substr(0, add.find('=') + 1);
        if (!replaced) envp.push_back(*e);
    }
    for (const std::string& add : env) envp.push_back(const_cast<char*>(add.c_str()));
    envp.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, command[0].c_str(), &fa, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    close(err[1]);
    if (rc != 0) {
        close(out[0]);
        close(err[0]);
        return -1;
    }
    *outFd = out[0];
    if (errFd != nullptr) {
        *errFd = err[0];
    } else {
        close(err[0]);
    }
    return pid;
}

void Collect(ToolRun& r, int status) {
    if (WIFEXITED(status)) r.status = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
}

}  // namespace

tool::Json ToolRun::JsonOut() const {
    auto j = tool::Json::Parse(out);
    return j ? *j : tool::Json();
}

const char* ToolPath() {
    return DEVCMD_TOOL_BINARY;
}

ToolRun RunTool(const std::vector<std::string>& args, int timeoutMs, int interruptAfterMs) {
    RunExtras extras;
    if (interruptAfterMs >= 0) {
        extras.probeAfterMs = interruptAfterMs;
        extras.probe = [](pid_t pid) { kill(pid, SIGINT); };
    }
    return RunTool(args, extras, timeoutMs);
}

ToolRun RunTool(const std::vector<std::string>& args, const RunExtras& extras, int timeoutMs) {
    const int interruptAfterMs = extras.probe ? extras.probeAfterMs : -1;
    ToolRun r;
    std::vector<std::string> argv = {ToolPath()};
    argv.insert(argv.end(), args.begin(), args.end());
    int outFd = -1, errFd = -1;
    const pid_t pid = Spawn(argv, &outFd, &errFd, extras.env);
    if (pid < 0) {
        r.err = std::string("cannot start ") + ToolPath() + ": " + std::strerror(errno);
        return r;
    }
    const int64_t start = NowMs();
    bool interrupted = false;
    pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
    while (fds[0].fd >= 0 || fds[1].fd >= 0) {
        const int64_t elapsed = NowMs() - start;
        if (elapsed >= timeoutMs) {
            r.timedOut = true;
            kill(pid, SIGKILL);
            break;
        }
        int wait = static_cast<int>(timeoutMs - elapsed);
        if (interruptAfterMs >= 0 && !interrupted) {
            if (elapsed >= interruptAfterMs) {
                extras.probe(pid);
                interrupted = true;
            } else {
                wait = std::min<int>(wait, static_cast<int>(interruptAfterMs - elapsed));
            }
        }
        const int n = poll(fds, 2, wait);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buf[8192];
            const ssize_t got = read(fds[i].fd, buf, sizeof buf);
            if (got > 0) {
                (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                close(fds[i].fd);
                fds[i].fd = -1;
            }
        }
    }
    for (pollfd& p : fds)
        if (p.fd >= 0) close(p.fd);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    Collect(r, status);
    if (r.timedOut) r.status = -1;
    return r;
}

SimProcess::~SimProcess() {
    Stop();
}

bool SimProcess::Start(const std::vector<std::string>& args, std::string* why, int timeoutMs) {
    std::vector<std::string> argv = {ToolPath(), "--json", "sim"};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_ = Spawn(argv, &outFd_, nullptr);
    if (pid_ < 0) {
        *why = std::string("cannot start the simulator: ") + std::strerror(errno);
        return false;
    }
    const int64_t start = NowMs();
    while (NowMs() - start < timeoutMs) {
        const size_t nl = buffer_.find('\n');
        if (nl != std::string::npos) {
            const std::string line = buffer_.substr(0, nl);
            buffer_.erase(0, nl + 1);
            auto j = tool::Json::Parse(line);
            if (!j) {
                *why = "the simulator printed no JSON: " + line;
                return false;
            }
            events_.push_back(*j);
            if ((*j)["event"].AsString() == "ready") {
                ready_ = *j;
                return true;
            }
            if ((*j)["event"].AsString() == "error") {
                *why = "the simulator failed: " + (*j)["message"].AsString();
                return false;
            }
            continue;
        }
        pollfd p{outFd_, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        char buf[4096];
        const ssize_t got = read(outFd_, buf, sizeof buf);
        if (got <= 0) {
            *why = "the simulator ended before it was ready";
            return false;
        }
        buffer_.append(buf, static_cast<size_t>(got));
    }
    *why = "the simulator did not get ready in time";
    return false;
}

void SimProcess::Stop() {
    if (pid_ < 0) return;
    kill(pid_, SIGTERM);
    const int64_t start = NowMs();
    while (outFd_ >= 0 && NowMs() - start < 10000) {
        pollfd p{outFd_, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        char buf[4096];
        const ssize_t got = read(outFd_, buf, sizeof buf);
        if (got <= 0) break;
        buffer_.append(buf, static_cast<size_t>(got));
    }
    if (NowMs() - start >= 10000) kill(pid_, SIGKILL);
    if (outFd_ >= 0) close(outFd_);
    outFd_ = -1;
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    pid_ = -1;
    size_t nl;
    while ((nl = buffer_.find('\n')) != std::string::npos) {
        if (auto j = tool::Json::Parse(buffer_.substr(0, nl))) events_.push_back(*j);
        buffer_.erase(0, nl + 1);
    }
}

uint16_t SimProcess::UdpPort() const {
    return static_cast<uint16_t>(ready_["udp"]["port"].AsInt());
}

std::string SimProcess::SerialPort() const {
    return ready_["serial"]["port"].AsString();
}

std::string SimProcess::UdpTarget() const {
    return "127.0.0.1:" + std::to_string(UdpPort());
}

const tool::Json* SimProcess::Event(const std::string& name) const {
    for (auto it = events_.rbegin(); it != events_.rend(); ++it) {
        if ((*it)["event"].AsString() == name) return &*it;
    }
    return nullptr;
}

TempDir::TempDir() {
    char tmpl[] = "/tmp/devcmd-tooltest-XXXXXX";
    if (mkdtemp(tmpl) != nullptr) path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

std::vector<uint8_t> MakeImage(size_t size, uint32_t seed) {
    std::vector<uint8_t> v(size);
    uint32_t x = seed;
    for (uint8_t& b : v) {
        x = x * 1664525u + 1013904223u;
        b = static_cast<uint8_t>(x >> 24);
    }
    return v;
}

bool WriteFile(const std::string& path, const std::vector<uint8_t>& data) {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    return static_cast<bool>(f);
}

std::optional<std::vector<uint8_t>> ReadFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return std::nullopt;
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

}  // namespace devcmd::tooltest
