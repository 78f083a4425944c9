#include "sim/netns/rig.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>

#include "util/process.h"

#ifndef DEVCMD_NETNS_SCRIPT_FROM_BIN
#error "DEVCMD_NETNS_SCRIPT_FROM_BIN must name rig.sh relative to the program's folder"
#endif

namespace devcmd::sim::netns {

namespace {

constexpr const char kNameBase[] = "dcrig";
// No step of building or inspecting a rig takes long; a program that runs
// this long is stuck, and is killed so that the test fails instead of hanging.
constexpr int kProgramTimeoutMs = 60000;

// Tells apart the rigs that one process builds, also from several threads.
std::atomic<int> rigSerial{0};

int OpenNs(const std::string& path) {
    // Close-on-exec keeps the descriptor out of programs started later, which would otherwise hold
    // the namespace alive.
    return open(path.c_str(), O_RDONLY | O_CLOEXEC);
}

// Whether the namespace file at `path` is the namespace that `fd` holds.
bool SameNamespace(const char* path, int fd) {
    struct stat a {};
    struct stat b {};
    // Device and inode number together identify a namespace. A failed stat counts as not the same.
    return stat(path, &a) == 0 && fstat(fd, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Runs argv with its output captured, inside the namespace nsFd (-1: the
// caller's). stderr is appended to the output after a line "--- stderr".
RunResult Run(int nsFd, const std::vector<std::string>& argv) {
    RunResult result;
    if (argv.empty()) return result;
    if (util::FindProgram(argv[0]).empty()) {
        result.out = argv[0] + ": not found";
        return result;
    }
    util::RunOptions options;
    options.spawn.netns = nsFd;
    options.timeoutMs = kProgramTimeoutMs;
    const util::RunResult r = util::Run(argv, options);
    result.out = r.out;
    result.status = r.exit.exited ? r.exit.status : -1;
    if (!r.err.empty()) result.out += "--- stderr\n" + r.err;
    return result;
}

std::string Describe(const std::vector<std::string>& argv, const RunResult& r) {
    std::string text;
    for (const std::string& a : argv) text += a + " ";
    return text + "-> status " + std::to_string(r.status) + "\n" + r.out;
}

}  // namespace

// Gives a usable address for k from 0 to 253, as the last byte is 1 + k.
std::string HostIp(int k) {
    return "192.0.2." + std::to_string(1 + k);
}

// The number i + 1 fills the last two bytes: i 0 gives 00:01 and i 255 gives 01:00. The first
// byte, 0x02, marks a locally administered address.
MacAddr DeviceMac(int i) {
    const int n = i + 1;
    return MacAddr{
        {0x02, 0xdc, 0x00, 0x00, static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n)}};
}

std::string MacText(const MacAddr& mac) {
    char buf[18];
    std::snprintf(buf, sizeof buf, "%02x:%02x:%02x:%02x:%02x:%02x", mac.addr[0], mac.addr[1], mac.addr[2],
                  mac.addr[3], mac.addr[4], mac.addr[5]);
    return buf;
}

bool RunningAsRoot() {
    return geteuid() == 0;
}

// Gives the place where the script is expected, whether or not it exists, so Up() can name it in
// its message.
std::string ScriptPath() {
    std::error_code ec;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || self.empty()) return {};
    return (self.parent_path() / DEVCMD_NETNS_SCRIPT_FROM_BIN).lexically_normal().string();
}

std::string FindScript() {
    std::string path = ScriptPath();
    // Read permission is enough, since the script is handed to bash and not executed itself.
    if (path.empty() || access(path.c_str(), R_OK) != 0) return {};
    return path;
}

namespace {

// The lines a program printed on its standard output, blank ones left out
// (its standard error follows a "--- stderr" line).
std::vector<std::string> OutputLines(const RunResult& r) {
    std::vector<std::string> lines;
    std::stringstream in(r.out);
    for (std::string line; std::getline(in, line);) {
        if (line == "--- stderr") break;
        if (!line.empty()) lines.push_back(line);
    }
    return lines;
}

}  // namespace

std::vector<std::string> MachineLimits(int devices, const std::string& script) {
    const std::string path = script.empty() ? FindScript() : script;
    if (path.empty()) return {"the namespace rig script " + ScriptPath() + " is not there"};
    const RunResult r = Run(-1, {"bash", path, "limits", std::to_string(devices)});
    return OutputLines(r);
}

Rig::Rig() = default;

Rig::~Rig() {
    Down();
}

std::string Rig::Up(const RigOptions& options) {
    Down();
    options_ = options;
    script_ = options.script.empty() ? FindScript() : options.script;
    if (script_.empty()) {
        const std::string expected = ScriptPath();
        if (expected.empty())
            return "cannot find the running program (/proc/self/exe), nor so the rig's script";
        return "the namespace rig script " + expected + " is not there";
    }
    const std::string& script = script_;
    const std::string prefix =
        std::string(kNameBase) + std::to_string(getpid()) + "x" + std::to_string(rigSerial.fetch_add(1));
    const bool keepNames = std::getenv("DEVCMD_RIG_KEEP_NAMES") != nullptr;

    originalNs_ = OpenNs("/proc/thread-self/ns/net");
    if (originalNs_ < 0)
        return std::string("cannot open the current network namespace: ") + std::strerror(errno);

    // Rigs of processes that died while building theirs.
    Run(-1, {"bash", script, "sweep", kNameBase});

    const std::vector<std::string> up = {
        "bash", script, "up", prefix, std::to_string(options.devices), std::to_string(options.hostAdapters)};
    const RunResult built = Run(-1, up);
    auto fail = [&](const std::string& why) {
        Down();
        Run(-1, {"bash", script, "down", prefix});
        return why;
    };
    if (built.status != 0) return fail(Describe(up, built));

    auto open = [&](Ns& ns, const std::string& name) {
        ns.name = name;
        ns.fd = OpenNs("/var/run/netns/" + name);
        return ns.fd >= 0;
    };
    if (!open(host_, prefix + "-h") || !open(switch_, prefix + "-s"))
        return fail("cannot open the rig's namespaces");
    deviceNs_.resize(static_cast<size_t>(options.devices));
    for (int i = 0; i < options.devices; ++i) {
        if (!open(deviceNs_[static_cast<size_t>(i)], prefix + "-d" + std::to_string(i)))
            return fail("cannot open device namespace " + std::to_string(i));
    }
    // From here the namespaces live exactly as long as this process holds
    // them: with the names gone, nothing is left behind when it ends, however
    // it ends.
    if (!keepNames) {
        const RunResult dropped = Run(-1, {"bash", script, "down", prefix});
        if (dropped.status != 0) return fail("cannot drop the rig's names: " + dropped.out);
    }

    // Each device's socket is created while this thread stands in the
    // device's namespace, and stays there; the loops serving them may run
    // anywhere.
    for (int k = 0; k < options.loops; ++k)
        loops_.push_back(
            std::make_unique<sim::UdpLoop>(sim::UdpLoop::Options{.busyWaitUs = options.busyWaitUs}));
    for (int i = 0; i < options.devices; ++i) {
        if (setns(deviceNs_[static_cast<size_t>(i)].fd, CLONE_NEWNET) != 0)
            return fail(std::string("setns into a device: ") + std::strerror(errno));
        auto dev = std::make_unique<sim::UdpDevice>();
        const bool started = loops_.empty() ? dev->Start(kSharedIp, options.devicePort)
                                            : dev->Start(*loops_[static_cast<size_t>(i) % loops_.size()],
                                                         kSharedIp, options.devicePort);
        const int e = errno;
        if (setns(originalNs_, CLONE_NEWNET) != 0)
            return fail(std::string("setns back: ") + std::strerror(errno));
        if (!started) return fail("device " + std::to_string(i) + " did not start: " + std::strerror(e));
        devices_.push_back(std::move(dev));
        // The device's socket now holds its namespace; a descriptor per
        // device more would take a quarter of a default descriptor limit
        // at 250 devices, beside the devices' and the host's sockets.
        Ns& ns = deviceNs_[static_cast<size_t>(i)];
        close(ns.fd);
        ns.fd = -1;
    }
    if (setns(host_.fd, CLONE_NEWNET) != 0)
        return fail(std::string("setns into the host: ") + std::strerror(errno));
    entered_ = true;
    // The tests change the neighbour table of the namespace they stand in:
    // make sure it is the rig's host and not the one the test started in.
    if (!SameNamespace("/proc/thread-self/ns/net", host_.fd) ||
        SameNamespace("/proc/thread-self/ns/net", originalNs_))
        return fail("the thread did not move into the rig's host namespace");
    return {};
}

// Works on a rig that is half built or already down, as descriptors are tested before they are
// closed. Leaving the host namespace comes first, while originalNs_ is still open.
void Rig::Down() {
    if (entered_ && originalNs_ >= 0) setns(originalNs_, CLONE_NEWNET);
    entered_ = false;
    devices_.clear();  // stops the devices and closes their sockets
    // Goes after the devices, which may have been started on these loops.
    loops_.clear();
    for (Ns* ns : {&host_, &switch_}) {
        if (ns->fd >= 0) close(ns->fd);
        ns->fd = -1;
    }
    for (Ns& ns : deviceNs_)
        if (ns.fd >= 0) close(ns.fd);
    deviceNs_.clear();
    if (std::getenv("DEVCMD_RIG_KEEP_NAMES") != nullptr && !host_.name.empty()) {
        // Cuts the "-h" off the host's name to get the prefix that the script was given.
        const std::string name = host_.name;
        Run(-1, {"bash", script_, "down", name.substr(0, name.size() - 2)});
    }
    // An empty name keeps a second Down() from calling the script again.
    host_.name.clear();
    if (originalNs_ >= 0) close(originalNs_);
    originalNs_ = -1;
}

// Moves the calling thread alone and does not set entered_, so Down() will not bring such a thread
// back.
bool Rig::EnterHost() const {
    return host_.fd >= 0 && setns(host_.fd, CLONE_NEWNET) == 0;
}

RunResult Rig::RunIn(int nsFd, const std::vector<std::string>& argv) const {
    // Run() takes a negative descriptor to mean the caller's own namespace; without this test, a
    // command meant for a rig that is down would run there.
    if (nsFd < 0) return {};
    return Run(nsFd, argv);
}

RunResult Rig::RunInHost(const std::vector<std::string>& argv) const {
    return RunIn(host_.fd, argv);
}

std::vector<std::string> Rig::HostNeighbours(const std::string& ip) const {
    const RunResult r = RunInHost({"ip", "-4", "neigh", "show", "to", ip});
    return OutputLines(r);
}

}  // namespace devcmd::sim::netns
