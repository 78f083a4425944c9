// The steering operations against a careless or busy host, in the
// many-device rig (network namespaces, root only): null arguments refused
// before any steering, two threads steering one shared address without
// crossing each other's datagrams, and the parallel calls on a thread with a
// small stack.
#include <pthread.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/state.h"
#include "devcmd.h"
#include "tests/robust/null_cases.h"
#include "tests/support/para_targets.h"
#include "tests/support/rig.h"
#include "tests/support/test_images.h"

using devcmd::rig::DeviceMac;
using devcmd::rig::kSharedIp;

namespace {

class RigEdge : public devcmd::rig::RigTest {
  protected:
    devcmd::rig::RigOptions Options() const override {
        devcmd::rig::RigOptions o;
        o.devices = 8;
        return o;
    }
    EtherParam Shared() const {
        EtherParam p{};
        std::snprintf(p.remoteIp, sizeof p.remoteIp, "%s", kSharedIp);
        p.remotePort = rig.DevicePort();
        return p;
    }
    size_t DatagramsToDevices() {
        size_t n = 0;
        for (int i = 0; i < rig.Devices(); ++i) n += rig.Device(i).DatagramCount();
        return n;
    }
};

// The steering rows of the null-argument table: each refused, its code in
// every result entry where there is a list, nothing sent, and the host's
// neighbour table never touched.
TEST_F(RigEdge, NullArgumentsNeverSteerTheSharedAddress) {
    robust::NullTargets t;
    t.ether = Shared();
    t.macs[0] = DeviceMac(0);
    t.macs[1] = DeviceMac(1);
    int rows = 0;
    for (const robust::NullCase& c : robust::NullCases(t)) {
        if (!c.steers) continue;
        SCOPED_TRACE(c.name);
        ++rows;
        devcmd::SetErr(robust::kBeforeCode, "%s", robust::kBeforeMsg);
        EXPECT_EQ(c.call(), c.result);
        EXPECT_EQ(devcmd::ErrCode, c.code);
        EXPECT_EQ(std::string(GetErr()), c.msg);
        if (c.results != nullptr) {
            for (int32_t r : *c.results) EXPECT_EQ(r, c.code);
        }
        EXPECT_TRUE(rig.HostNeighbours(kSharedIp).empty()) << "the neighbour table was touched";
    }
    EXPECT_GE(rows, 20);
    EXPECT_EQ(DatagramsToDevices(), 0u);
}

// Sends `calls` commands to devices first..first+3 through the shared
// address, each body tagged with `tag`; returns the calls that did not
// succeed for every device.
int TaggedCalls(const EtherParam& ether, uint8_t tag, int first, int calls) {
    std::vector<MacAddr> macs;
    for (int i = 0; i < 4; ++i) macs.push_back(DeviceMac(first + i));
    testsupport::ParaTargets targets;
    uint8_t body[8] = {tag, tag, tag, tag, 0, 0, 0, 0};
    int failures = 0;
    for (int call = 0; call < calls; ++call) {
        body[4] = static_cast<uint8_t>(call);
        targets.Reset(macs, 1600, 0, 1472);
        ParaCmdReq req{};
        req.vcid = 0x2001;
        req.cmd = body;
        req.cmdLen = sizeof body;
        req.retry = 2;
        req.timeout = 300;
        targets.SetLists(req);
        const int rc = ParaCmdEther(&req, &ether);
        const std::vector<int32_t>& results = targets.results;
        if (rc != 0 || std::any_of(results.begin(), results.end(), [](int32_t r) { return r != 0; }))
            ++failures;
    }
    return failures;
}

constexpr uint8_t kTagA = 0xa1;  // devices 0..3
constexpr uint8_t kTagB = 0xb2;  // devices 4..7
constexpr int kCalls = 40;

// Every device got its share, and only commands of its own sender.
void ExpectOnlyOwnCommands(devcmd::rig::Rig& rig) {
    for (int i = 0; i < rig.Devices(); ++i) {
        SCOPED_TRACE(i);
        const uint8_t mine = i < 4 ? kTagA : kTagB;
        const std::vector<devcmd::sim::Command> got = rig.Device(i).device().Received();
        EXPECT_GE(got.size(), static_cast<size_t>(kCalls));
        for (const devcmd::sim::Command& c : got) {
            ASSERT_FALSE(c.body.empty());
            EXPECT_EQ(c.body[0], mine) << "a datagram of the other sender reached this device";
        }
    }
    EXPECT_TRUE(rig.HostNeighbours(kSharedIp).empty());
}

// Two threads of one host send to one shared address at the same time, each
// to its own four devices with a body that carries its own tag. Every device
// gets only its own thread's commands, and every call succeeds for every
// device.
TEST_F(RigEdge, TwoThreadsSteeringOneAddressNeverCrossTheirDatagrams) {
    const EtherParam ether = Shared();
    std::atomic<int> failures{0};
    const auto run = [&](uint8_t tag, int first) {
        if (!rig.EnterHost()) {
            ++failures;
            return;
        }
        failures += TaggedCalls(ether, tag, first, kCalls);
    };
    std::thread a(run, kTagA, 0);
    std::thread b(run, kTagB, 4);
    a.join();
    b.join();
    EXPECT_EQ(failures.load(), 0);
    ExpectOnlyOwnCommands(rig);
}

// The same between two processes of the host: the child shares nothing with
// the parent but the host's lock folder.
TEST_F(RigEdge, TwoProcessesSteeringOneAddressNeverCrossTheirDatagrams) {
    const EtherParam ether = Shared();
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The forking thread was in the host namespace; so is the child.
        _exit(std::min(TaggedCalls(ether, kTagB, 4, kCalls), 100));
    }
    const int failures = TaggedCalls(ether, kTagA, 0, kCalls);
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "calls of the child that failed";
    EXPECT_EQ(failures, 0);
    ExpectOnlyOwnCommands(rig);
}

// ParaCmdEther and ParaFirmUp with more devices than the old fixed tables
// held, on a thread whose stack is 64 KiB. It is about the stack, not about
// delivery: the calls must come back, whatever their results.
class RigSmallStack : public RigEdge {
  protected:
    static constexpr int kCount = 2100;
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer's red zones make every frame several times larger.
    static constexpr size_t kStack = 256 * 1024;
#else
    static constexpr size_t kStack = 64 * 1024;
#endif

    struct Job {
        RigSmallStack* self = nullptr;
        bool firmware = false;
        bool entered = false;
        int rc = -1;
    };

    static void* RunJob(void* arg) {
        auto* job = static_cast<Job*>(arg);
        job->entered = job->self->rig.EnterHost();
        if (job->entered) job->rc = job->self->Call(job->firmware);
        return nullptr;
    }

    int Call(bool firmware) {
        const EtherParam ether = Shared();
        std::vector<MacAddr> macs;
        for (int i = 0; i < kCount; ++i) macs.push_back(DeviceMac(i % rig.Devices()));
        testsupport::ParaTargets targets;
        targets.Reset(macs, 1600, 0, 1472);
        std::vector<uint8_t> image = RandomImage(3000, 7);
        uint8_t body[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        ParaCmdReq req{};
        req.vcid = 0x1234;
        req.cmd = firmware ? image.data() : body;
        req.cmdLen = firmware ? static_cast<int32_t>(image.size()) : static_cast<int32_t>(sizeof body);
        req.retry = 1;
        req.timeout = 200;
        targets.SetLists(req);
        return firmware ? ParaFirmUp(&req, &ether) : ParaCmdEther(&req, &ether);
    }

    int RunOnSmallStack(bool firmware) {
        Job job;
        job.self = this;
        job.firmware = firmware;
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        EXPECT_EQ(pthread_attr_setstacksize(&attr, kStack), 0);
        pthread_t thread;
        const int created = pthread_create(&thread, &attr, RunJob, &job);
        pthread_attr_destroy(&attr);
        // The thread's static storage comes out of its stack: a library that
        // grows it past the stack makes the thread impossible to start.
        EXPECT_EQ(created, 0) << "no thread with a " << kStack << "-byte stack";
        if (created != 0) return -1;
        pthread_join(thread, nullptr);
        EXPECT_TRUE(job.entered);
        return job.rc;
    }
};

TEST_F(RigSmallStack, ParallelCallsForManyDevicesRunOnA64KiBStack) {
    // One socket per device: let the process have enough of them.
    rlimit lim{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
    lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, 8192);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lim), 0);

    const int cmd = RunOnSmallStack(false);
    EXPECT_TRUE(cmd == 0 || cmd == 90017) << cmd << " " << GetErr();
    EXPECT_GT(DatagramsToDevices(), 0u);
    const int fw = RunOnSmallStack(true);
    EXPECT_NE(fw, -1);
    EXPECT_NE(fw, 90057) << GetErr();
    EXPECT_TRUE(rig.HostNeighbours(kSharedIp).empty());
}

}  // namespace
