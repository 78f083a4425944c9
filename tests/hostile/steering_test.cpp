// The steering of the parallel operations when the host's environment turns
// hostile, in the many-device rig (network namespaces, root only; SKIPPED
// elsewhere): a descriptor limit tightened step by step, a fork while
// another thread steers, and a host killed while it steers with a forked
// child outliving it. What is checked is what a host relies on: no device
// reports success unless it holds its own device's answer, no call waits
// for a lock that nobody can give back, and no static entry stays behind.
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "devcmd.h"
#include "ether/steer_lock.h"
#include "sim/firmware_sink.h"
#include "tests/support/descriptors.h"
#include "tests/support/para_targets.h"
#include "tests/support/rig.h"
#include "tests/support/test_images.h"

namespace {

using devcmd::rig::DeviceMac;
using devcmd::rig::kSharedIp;

constexpr int kDevices = 4;
constexpr uint16_t kCmdVcid = 0x2001;
constexpr uint16_t kFirmVcid = 0x1234;
// An address of the rig's subnet that no device holds.
constexpr char kOtherIp[] = "192.0.2.200";
// A hardware address that no device of the rig has: a call to it waits for
// its whole time-out, steering all the while.
constexpr MacAddr kNoDevice = {{0x02, 0xdc, 0x00, 0x00, 0x99, 0x99}};

// What a child process reports: its call's result, and per device its result
// entry and the tag of the device whose answer it holds.
struct Report {
    int32_t rc = -1;
    int32_t results[kDevices] = {};
    uint8_t tags[kDevices] = {};
};

// Runs fn in a child process (the forking thread's namespace, the rig's
// host, goes with it) and waits at most boundMs for its report; false when
// none came (the child is then killed).
bool InChild(const std::function<Report()>& fn, int boundMs, Report* out) {
    int fds[2];
    if (pipe(fds) != 0) return false;
    const pid_t child = fork();
    if (child < 0) return false;
    if (child == 0) {
        close(fds[0]);
        const Report r = fn();
        (void)!write(fds[1], &r, sizeof r);
        _exit(0);
    }
    close(fds[1]);
    pollfd p{fds[0], POLLIN, 0};
    const bool came = poll(&p, 1, boundMs) == 1 && read(fds[0], out, sizeof *out) == sizeof *out;
    close(fds[0]);
    if (!came) kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    return came;
}

// The descriptor limit at which exactly `spare` more descriptors can be
// opened: a limit counts descriptor numbers, and the open ones need not be
// the lowest.
rlim_t LimitLeaving(int spare) {
    std::vector<int> open = testsupport::OpenDescriptors();
    std::sort(open.begin(), open.end());
    rlim_t limit = 0;
    size_t below = 0;
    for (;;) {
        while (below < open.size() && open[below] < static_cast<int>(limit)) ++below;
        if (static_cast<int>(limit - below) >= spare) return limit;
        ++limit;
    }
}

void LeaveDescriptors(int spare) {
    rlimit r{};
    getrlimit(RLIMIT_NOFILE, &r);
    r.rlim_cur = LimitLeaving(spare);
    setrlimit(RLIMIT_NOFILE, &r);
}

class HostileSteering : public devcmd::rig::RigTest, protected testsupport::ParaTargets {
  protected:
    devcmd::rig::RigOptions Options() const override { return {.devices = kDevices}; }

    void SetUp() override {
        RigTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        for (int i = 0; i < kDevices; ++i) {
            // Each device's answer names it.
            const uint8_t tag = static_cast<uint8_t>(0x40 + i);
            rig.Device(i).device().SetHandler(kCmdVcid, [tag](const devcmd::sim::Command&) {
                return std::vector<uint8_t>{0, tag, 0, 0};
            });
            sinks.push_back(std::make_unique<devcmd::sim::FirmwareSink>(kFirmVcid));
            sinks.back()->Attach(rig.Device(i).device());
        }
        std::snprintf(ether.remoteIp, sizeof ether.remoteIp, "%s", kSharedIp);
        ether.remotePort = rig.DevicePort();
    }

    std::vector<MacAddr> Devices() const {
        std::vector<MacAddr> macs;
        for (int i = 0; i < kDevices; ++i) macs.push_back(DeviceMac(i));
        return macs;
    }

    // One ParaCmdEther to `macs` through `to`, as a report.
    Report Command(const std::vector<MacAddr>& macs, const EtherParam& to, int retry, int timeout) {
        Reset(macs, 1600, 0, 1472);
        uint8_t body[4] = {1, 2, 3, 4};
        ParaCmdReq req{};
        req.vcid = kCmdVcid;
        req.cmd = body;
        req.cmdLen = sizeof body;
        req.retry = retry;
        req.timeout = timeout;
        SetLists(req);
        Report r;
        r.rc = ParaCmdEther(&req, &to);
        for (size_t i = 0; i < macs.size() && i < kDevices; ++i) {
            r.results[i] = results[i];
            r.tags[i] = bufs[i][1];
        }
        return r;
    }

    Report Upload(const std::vector<uint8_t>& image) {
        Reset(Devices(), 1600, 0, 300);
        std::vector<uint8_t> work = image;
        ParaCmdReq req{};
        req.vcid = kFirmVcid;
        req.cmd = work.data();
        req.cmdLen = static_cast<int32_t>(work.size());
        req.retry = 2;
        req.timeout = 300;
        SetLists(req);
        Report r;
        r.rc = ParaFirmUp(&req, &ether);
        std::copy(results.begin(), results.end(), r.results);
        return r;
    }

    bool StaticEntryFor(const std::string& ip) const {
        for (const std::string& line : rig.HostNeighbours(ip))
            if (line.find("PERMANENT") != std::string::npos) return true;
        return false;
    }

    // Waits until the shared address points at `mac` with a static entry:
    // a call is steering then.
    bool WaitSteered(const MacAddr& mac, int boundMs) const {
        const std::string want = devcmd::rig::MacText(mac);
        for (int waited = 0; waited < boundMs; waited += 10) {
            for (const std::string& line : rig.HostNeighbours(kSharedIp))
                if (line.find(want) != std::string::npos && line.find("PERMANENT") != std::string::npos)
                    return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    EtherParam ether{};
    std::vector<std::unique_ptr<devcmd::sim::FirmwareSink>> sinks;
};

// A limit from none to more than enough spare descriptors, one at a time,
// around a command to every device and around an upload. At every step each
// device either fails with a code of its own or holds its own device's
// answer (the upload: its own device holds the whole image); with enough
// descriptors every device succeeds, and no step leaves a static entry.
TEST_F(HostileSteering, UnderADescriptorLimitNoDeviceSucceedsWithoutItsOwnAnswer) {
    const std::vector<uint8_t> image = RandomImage(3000, 27);
    // The lock file, the session, and two sockets per device (an upload sets
    // up the next chunk's while the devices answer), with some to spare.
    constexpr int kEnough = 2 + 2 * kDevices + 4;
    // Once without a limit, in this process: every device succeeds. (It also
    // fills the checks of a sanitizer build that need a descriptor of their
    // own, so that the children's limits meet only the library.)
    for (auto& s : sinks) s->Reset();
    ASSERT_EQ(Command(Devices(), ether, 1, 300).rc, 0);
    ASSERT_EQ(Upload(image).rc, 0);
    for (const bool upload : {false, true}) {
        for (int spare = 0; spare <= kEnough; ++spare) {
            SCOPED_TRACE(std::string(upload ? "ParaFirmUp" : "ParaCmdEther") + " with " +
                         std::to_string(spare) + " spare descriptors");
            for (auto& s : sinks) s->Reset();
            Report r;
            ASSERT_TRUE(InChild(
                [&] {
                    LeaveDescriptors(spare);
                    return upload ? Upload(image) : Command(Devices(), ether, 1, 300);
                },
                30000, &r));
            int succeeded = 0;
            for (int i = 0; i < kDevices; ++i) {
                SCOPED_TRACE("device " + std::to_string(i) + " result " + std::to_string(r.results[i]));
                if (r.results[i] != 0) continue;
                ++succeeded;
                if (upload) {
                    EXPECT_TRUE(sinks[i]->Complete() && sinks[i]->Image() == image)
                        << "reported success without the image";
                } else {
                    EXPECT_EQ(r.tags[i], 0x40 + i) << "reported success with another device's answer";
                }
            }
            if (upload && succeeded < kDevices) {
                EXPECT_NE(r.rc, 0);
            }
            if (spare == kEnough) {
                EXPECT_EQ(succeeded, kDevices) << "enough descriptors";
            }
            EXPECT_FALSE(StaticEntryFor(kSharedIp));
        }
    }
}

// Another thread of the host steers the shared address (toward no device,
// for a while) when the host forks. The child's own call on the same
// address waits only for the parent's exchange, which the lock file shows,
// not for the in-process lock of a thread that does not exist in the child.
TEST_F(HostileSteering, AChildForkedWhileAnotherThreadSteersIsNotHeldUp) {
    std::thread steering([this] {
        ASSERT_TRUE(rig.EnterHost());
        testsupport::ParaTargets own;
        own.Reset({kNoDevice}, 1600, 0, 1472);
        uint8_t body[4] = {9, 9, 9, 9};
        ParaCmdReq req{};
        req.vcid = kCmdVcid;
        req.cmd = body;
        req.cmdLen = sizeof body;
        req.retry = 0;
        req.timeout = 1500;
        own.SetLists(req);
        EXPECT_EQ(ParaCmdEther(&req, &ether), 90017);
    });
    const bool steered = WaitSteered(kNoDevice, 5000);
    Report r;
    const bool ended = steered && InChild([&] { return Command(Devices(), ether, 1, 300); }, 10000, &r);
    steering.join();
    ASSERT_TRUE(steered);
    ASSERT_TRUE(ended) << "the child's call did not end";
    EXPECT_EQ(r.rc, 0);
    for (int i = 0; i < kDevices; ++i) {
        EXPECT_EQ(r.results[i], 0) << i;
        EXPECT_EQ(r.tags[i], 0x40 + i) << i;
    }
    EXPECT_FALSE(StaticEntryFor(kSharedIp));
}

// A host process that steers the shared address and forks a child that
// lives on (a helper it starts, say), killed while it steers.
class KilledHost : public HostileSteering {
  protected:
    void TearDown() override {
        if (helper > 0) {
            kill(helper, SIGKILL);
            waitpid(helper, nullptr, 0);
        }
        HostileSteering::TearDown();
    }

    // Kills the host once it steers; false when it never got that far. The
    // helper comes to this process when the host dies (so that it is reaped).
    bool KillWhileSteering() {
        prctl(PR_SET_CHILD_SUBREAPER, 1);
        int fds[2];
        if (pipe(fds) != 0) return false;
        host = fork();
        if (host < 0) return false;
        if (host == 0) {
            close(fds[0]);
            std::thread steering([this] { (void)Command({kNoDevice}, ether, 0, 60000); });
            if (WaitSteered(kNoDevice, 5000)) {
                const pid_t child = fork();
                if (child == 0) {
                    sleep(60);
                    _exit(0);
                }
                (void)!write(fds[1], &child, sizeof child);
            }
            steering.join();  // killed before
            _exit(1);
        }
        close(fds[1]);
        pollfd p{fds[0], POLLIN, 0};
        const bool steered = poll(&p, 1, 10000) == 1 && read(fds[0], &helper, sizeof helper) == sizeof helper;
        close(fds[0]);
        kill(host, SIGKILL);
        waitpid(host, nullptr, 0);
        // The kernel may give a killed process's locks back just after it
        // was reaped; a helper that kept one would keep it for a minute.
        for (int waited = 0; waited < 2000 && AnyLive(SharedRecords()); waited += 10)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return steered && helper > 0;
    }

    static bool AnyLive(const std::vector<devcmd::ether::SteeringRecord>& records) {
        return std::any_of(records.begin(), records.end(), [](const auto& r) { return r.live; });
    }

    // The records for the shared address in this namespace.
    std::vector<devcmd::ether::SteeringRecord> SharedRecords() const {
        uint32_t shared = 0;
        inet_pton(AF_INET, kSharedIp, &shared);
        std::vector<devcmd::ether::SteeringRecord> out;
        devcmd::ether::ForEachSteeringRecord([&](const devcmd::ether::SteeringRecord& r) {
            if (r.here && r.addr == shared) out.push_back(r);
        });
        return out;
    }

    // What a host relies on after the clearing: a call on the shared address
    // runs at once, although the helper still lives.
    void ExpectTheSharedAddressFree() {
        Report r;
        ASSERT_TRUE(InChild([&] { return Command(Devices(), ether, 1, 300); }, 5000, &r))
            << "the call on the shared address waited for the helper";
        EXPECT_EQ(r.rc, 0);
        for (int i = 0; i < kDevices; ++i) EXPECT_EQ(r.tags[i], 0x40 + i) << i;
    }

    pid_t host = -1;
    pid_t helper = -1;
};

// The killed host's entry and record stay, and the tool shows the record.
// The next parallel call in the namespace, to another address, clears the
// entry and the record.
TEST_F(KilledHost, LeavesARecordThatTheNextCallClearsWithItsEntry) {
    ASSERT_TRUE(KillWhileSteering());
    const std::vector<devcmd::ether::SteeringRecord> records = SharedRecords();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_FALSE(records[0].live) << "the helper still holds the killed host's lock";
    EXPECT_EQ(records[0].pid, host);
    EXPECT_TRUE(StaticEntryFor(kSharedIp)) << "the killed host's entry";
    const devcmd::rig::RunResult shown = rig.RunInHost({DEVCMD_TOOL_BINARY, "arp", "leftovers"});
    EXPECT_EQ(shown.status, 0);
    EXPECT_NE(shown.out.find(std::string(kSharedIp) + " "), std::string::npos) << shown.out;
    EXPECT_NE(shown.out.find("left behind by pid " + std::to_string(host) + " (gone)"), std::string::npos)
        << shown.out;

    EtherParam other = ether;
    std::snprintf(other.remoteIp, sizeof other.remoteIp, "%s", kOtherIp);
    EXPECT_EQ(Command({DeviceMac(0)}, other, 0, 50).rc, 90017);
    EXPECT_FALSE(StaticEntryFor(kSharedIp));
    EXPECT_FALSE(StaticEntryFor(kOtherIp));
    EXPECT_TRUE(SharedRecords().empty()) << "the record stayed";
    ExpectTheSharedAddressFree();
}

// The tool clears what the killed host left, as the next call would.
TEST_F(KilledHost, LeavesWhatTheToolClears) {
    ASSERT_TRUE(KillWhileSteering());
    ASSERT_EQ(SharedRecords().size(), 1u);
    const devcmd::rig::RunResult cleared =
        rig.RunInHost({DEVCMD_TOOL_BINARY, "--json", "arp", "clear-leftovers"});
    EXPECT_EQ(cleared.status, 0) << cleared.out;
    EXPECT_NE(cleared.out.find("\"cleared\": 1"), std::string::npos) << cleared.out;
    EXPECT_FALSE(StaticEntryFor(kSharedIp));
    EXPECT_TRUE(SharedRecords().empty());
    ExpectTheSharedAddressFree();
}

}  // namespace
