/*
 * Runs the devcmd program as a child process, either to its end with its output captured or as a
 * simulator in the background, and supplies scratch files and images. Both ways build their
 * command line in one place, which puts an emulator in front when one is set. The simulator
 * reports through a pipe, one JSON event per line: Start() reads up to "ready", Stop() collects
 * the rest, and text left over passes between them in a shared buffer.
 */
#include "tests/support/tool_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "util/process.h"

namespace devcmd::tooltest {

namespace {

int64_t NowMs() {
    return util::MonotonicNs() / 1000000;
}

// Under a user-mode emulator (the cross-builds' tests) the tool, a program
// of the target, runs through the same emulator as this test.
std::vector<std::string> ToolCommand(const std::vector<std::string>& args) {
    std::vector<std::string> command;
    const char* emulator = std::getenv("DEVCMD_EMULATOR");
    // An empty variable counts as unset; any other value becomes one argument, so it can name a
    // program but not carry options.
    if (emulator != nullptr && *emulator != '\0') command.push_back(emulator);
    command.push_back(ToolPath());
    command.insert(command.end(), args.begin(), args.end());
    return command;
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
    // Zero is a real delay; a negative value leaves the probe unset.
    if (interruptAfterMs >= 0) {
        extras.probeAfterMs = interruptAfterMs;
        extras.probe = [](pid_t pid) { kill(pid, SIGINT); };
    }
    return RunTool(args, extras, timeoutMs);
}

ToolRun RunTool(const std::vector<std::string>& args, const RunExtras& extras, int timeoutMs) {
    util::RunOptions options;
    options.spawn.env = extras.env;
    options.timeoutMs = timeoutMs;
    options.probeAfterMs = extras.probeAfterMs;
    options.probe = extras.probe;
    const util::RunResult run = util::Run(ToolCommand(args), options);
    ToolRun r;
    // Status stays -1 here, and the reason takes the place of standard error.
    if (!run.started) {
        r.err = std::string("cannot start ") + ToolPath() + ": " + run.why;
        return r;
    }
    r.out = run.out;
    r.err = run.err;
    r.timedOut = run.timedOut;
    r.signal = run.exit.signal;
    r.status = run.timedOut ? -1 : run.exit.status;
    return r;
}

SimProcess::~SimProcess() {
    Stop();
}

bool SimProcess::Start(const std::vector<std::string>& args, std::string* why, int timeoutMs) {
    std::vector<std::string> argv = {"--json", "sim"};
    argv.insert(argv.end(), args.begin(), args.end());
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
        *why = std::string("cannot start the simulator: ") + std::strerror(errno);
        return false;
    }
    util::SpawnOptions spawn;
    spawn.out = out[1];
    pid_ = util::Spawn(ToolCommand(argv), spawn);
    // The close() below may overwrite errno, so it is saved for the message.
    const int spawnErrno = errno;
    // With this copy of the write end still open, read() would never report end of file after the
    // simulator exits.
    close(out[1]);
    if (pid_ < 0) {
        close(out[0]);
        *why = std::string("cannot start the simulator: ") + std::strerror(spawnErrno);
        return false;
    }
    // Failures from here on leave the process and the pipe in place; Stop() or the destructor ends
    // them.
    outFd_ = out[0];
    const int64_t start = NowMs();
    while (NowMs() - start < timeoutMs) {
        // Buffered lines are used up before polling again, since one read may bring several; text
        // after the "ready" line stays for Stop().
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
        // The short wait lets the loop check its time limit about every 100 ms.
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

// Does nothing when no process is recorded, so the destructor may follow an explicit call. The
// pipe is drained before the wait, because a simulator blocked on a full pipe could not exit.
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
    if (outFd_ >= 0) close(outFd_);
    outFd_ = -1;
    // Turns milliseconds back into nanoseconds; draining and waiting share one limit, so a start
    // of 5000 ms gives a deadline of 15000 ms for both.
    const util::Exit e = util::WaitUntil(pid_, start * 1000000, (start + 10000) * 1000000);
    if (!e.exited) util::Kill(pid_);
    status_ = e.exited ? e.status : -1;
    pid_ = -1;
    size_t nl;
    while ((nl = buffer_.find('\n')) != std::string::npos) {
        // Lines that are not JSON are dropped here, whereas Start() fails on them.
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

// The pointer refers into events_, so it holds only until a later Start() or Stop() adds events.
const tool::Json* SimProcess::Event(const std::string& name) const {
    for (auto it = events_.rbegin(); it != events_.rend(); ++it) {
        if ((*it)["event"].AsString() == name) return &*it;
    }
    return nullptr;
}

TempDir::TempDir() {
    // mkdtemp() writes the final name into this array, so it cannot be a string literal. On
    // failure path_ stays empty and the destructor removes nothing.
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
        // The top byte is taken because the low bits of such a generator repeat quickly: the
        // lowest merely alternates. Seed 0 gives x = 1013904223 and a first byte of 0x3c.
        b = static_cast<uint8_t>(x >> 24);
    }
    return v;
}

// Replaces an existing file; a failed open leaves the stream in a failed state, so it also returns
// false.
bool WriteFile(const std::string& path, const std::vector<uint8_t>& data) {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    return static_cast<bool>(f);
}

std::optional<std::vector<uint8_t>> ReadFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    // Only a file that cannot be opened gives nullopt; an empty one gives an empty vector.
    if (!f) return std::nullopt;
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

}  // namespace devcmd::tooltest
