// ParaCmdEther across real namespaces: eight simulated devices share
// 192.0.2.100 and only the host's static ARP entry decides which of them
// each datagram reaches.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/state.h"
#include "devcmd.h"
#include "tests/support/actions.h"
#include "tests/support/para_targets.h"
#include "tests/support/rig.h"

using namespace devcmd;
using namespace devcmd::rig;

namespace {

constexpr uint16_t kVcid = 0x2001;
// A hardware address that belongs to no device of the rig.
constexpr MacAddr kStranger = {{0x02, 0xdc, 0x00, 0xee, 0xee, 0xee}};

class Parallel : public RigTest, protected testsupport::ParaTargets {
  protected:
    void SetUp() override {
        RigTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        // Every device signs its answers with its own number.
        for (int i = 0; i < rig.Devices(); ++i) {
            rig.Device(i).device().SetHandler(kVcid, [i](const sim::Command& c) {
                // Sized once and filled: growing a two-byte vector makes
                // GCC 12 at -O2 warn falsely (-Warray-bounds).
                std::vector<uint8_t> body(2 + c.body.size());
                body[1] = static_cast<uint8_t>(i);
                std::copy(c.body.begin(), c.body.end(), body.begin() + 2);
                return body;
            });
        }
        std::strcpy(param.localIp, "");
        param.localPort = 0;
        std::strcpy(param.remoteIp, kSharedIp);
        param.remotePort = rig.DevicePort();
        fdsBefore = OpenDescriptorCount();
    }
    void TearDown() override {
        if (!IsSkipped()) {
            EXPECT_EQ(OpenDescriptorCount(), fdsBefore) << "a descriptor was left open";
        }
        RigTest::TearDown();
    }

    // Sets up one request for the given hardware addresses.
    void Prepare(const std::vector<MacAddr>& targets) {
        Reset(targets, 1600, 0xEE, 1472);
        req = ParaCmdReq{};
        req.vcid = kVcid;
        req.cmd = body;
        req.cmdLen = sizeof body;
        req.retry = 1;
        req.timeout = 200;
        SetLists(req);
    }

    // The number of the device that answered target i (from its signature).
    int AnsweredBy(size_t i) const { return bufs[i][1]; }

    // No entry for the shared address is left. With `learnedAllowed`, only
    // static ones count: when an exchange ends while a reply is still on its
    // way (a cancel), the reply meets a closed port, the kernel answers it
    // with an ICMP error and learns the shared address by ARP for that
    // error, which leaves a dynamic entry of the kernel's own (it ages out,
    // and the next steering replaces it).
    void ExpectNoEntryLeft(bool learnedAllowed = false) {
        const std::vector<std::string> left = rig.HostNeighbours(kSharedIp);
        for (const std::string& line : left) {
            if (learnedAllowed) {
                EXPECT_EQ(line.find("PERMANENT"), std::string::npos) << "static entry left: " << line;
            } else {
                ADD_FAILURE() << "entry left: " << line;
            }
        }
    }

    EtherParam param{};
    uint8_t body[6] = {0xc0, 0xff, 0xee, 1, 2, 3};
    ParaCmdReq req{};
    int fdsBefore = 0;
};

}  // namespace

TEST_F(Parallel, EachDatagramReachesTheDeviceItWasSteeredToAndTheStrangerGetsNoResponse) {
    // The eight devices in a shuffled order, and a stranger among them.
    const std::vector<int> order = {5, 2, 7, 0, -1, 3, 6, 1, 4};
    std::vector<MacAddr> targets;
    for (int d : order) targets.push_back(d < 0 ? kStranger : DeviceMac(d));
    Prepare(targets);
    const int64_t start = MonoNowNs();
    EXPECT_EQ(ParaCmdEther(&req, &param), 90017);
    const int64_t tookMs = MonoElapsedMs(start);
    EXPECT_EQ(ErrCode, 90017);
    EXPECT_STREQ(GetErr(), "No Response");
    for (size_t i = 0; i < order.size(); ++i) {
        SCOPED_TRACE(testing::Message() << "target " << i << " (device " << order[i] << ")");
        if (order[i] < 0) {
            EXPECT_EQ(results[i], 90017);
            EXPECT_EQ(lens[i], 1472) << "untouched";
            continue;
        }
        EXPECT_EQ(results[i], 0);
        EXPECT_EQ(lens[i], 8);
        EXPECT_EQ(AnsweredBy(i), order[i]) << "the reply came from the device the MAC names";
    }
    // Each device received exactly its one command, from the host, at the
    // shared address; the stranger's two datagrams reached nobody.
    for (int d = 0; d < rig.Devices(); ++d) {
        SCOPED_TRACE(testing::Message() << "device " << d);
        const auto got = rig.Device(d).device().Received();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].vcid, kVcid);
        EXPECT_EQ(got[0].body, std::vector<uint8_t>(body, body + sizeof body));
        const auto datagrams = rig.Device(d).Datagrams();
        ASSERT_EQ(datagrams.size(), 1u);
        EXPECT_EQ(datagrams[0].fromIp, HostIp(0));
        EXPECT_EQ(datagrams[0].toIp, kSharedIp);
    }
    ExpectNoEntryLeft();
    std::printf("ParaCmdEther, 8 devices and a stranger, retry 1, timeout 200 ms: %lld ms\n",
                static_cast<long long>(tookMs));
}

TEST_F(Parallel, AllDevicesAnswerAndAStaticEntryFromBeforeIsGoneAfter) {
    const MacAddr before = DeviceMac(3);
    ASSERT_EQ(SetARP(kSharedIp, &before), 1);
    std::vector<MacAddr> targets;
    for (int d = 0; d < rig.Devices(); ++d) targets.push_back(DeviceMac(d));
    Prepare(targets);
    const int64_t start = MonoNowNs();
    EXPECT_EQ(ParaCmdEther(&req, &param), 0) << GetErr();
    const int64_t tookUs = (MonoNowNs() - start) / 1000;
    EXPECT_EQ(ErrCode, 0) << "the final clearing leaves the code at 0";
    for (size_t i = 0; i < targets.size(); ++i) {
        EXPECT_EQ(results[i], 0) << i;
        EXPECT_EQ(AnsweredBy(i), static_cast<int>(i));
    }
    ExpectNoEntryLeft();
    std::printf("ParaCmdEther, 8 devices: %lld us\n", static_cast<long long>(tookUs));
}

TEST_F(Parallel, UnansweredTargetsAreResteeredOnEveryAttempt) {
    rig.Device(6).device().Script(sim::Silent());
    std::vector<MacAddr> targets;
    for (int d = 0; d < rig.Devices(); ++d) targets.push_back(DeviceMac(d));
    Prepare(targets);
    req.retry = 2;
    req.timeout = 200;
    EXPECT_EQ(ParaCmdEther(&req, &param), 0) << GetErr();
    for (int d = 0; d < rig.Devices(); ++d) {
        EXPECT_EQ(results[static_cast<size_t>(d)], 0) << d;
        EXPECT_EQ(rig.Device(d).device().ReceivedCount(), d == 6 ? 2u : 1u) << d;
    }
    EXPECT_EQ(AnsweredBy(6), 6);
    ExpectNoEntryLeft();
}

TEST_F(Parallel, FailedAndExcludedTargetsLeaveTheReturnAtZero) {
    rig.Device(5).device().Script(sim::Kind(sim::Action::Kind::kOversize));
    std::vector<MacAddr> targets;
    for (int d = 0; d < rig.Devices(); ++d) targets.push_back(DeviceMac(d));
    Prepare(targets);
    results[2] = 55;
    EXPECT_EQ(ParaCmdEther(&req, &param), 0) << GetErr();
    EXPECT_EQ(results, (std::vector<int32_t>{0, 0, 55, 0, 0, 90048, 0, 0}));
    EXPECT_EQ(rig.Device(2).device().ReceivedCount(), 0u) << "an excluded target is not sent to";
    EXPECT_EQ(rig.Device(5).device().ReceivedCount(), 1u) << "a failed target is not sent to again";
    ExpectNoEntryLeft();
}

TEST_F(Parallel, ACancelledExchangeLeavesNoEntry) {
    rig.Device(3).device().Script(sim::Silent(), 5);
    std::vector<MacAddr> targets;
    for (int d = 0; d < rig.Devices(); ++d) targets.push_back(DeviceMac(d));
    Prepare(targets);
    req.timeout = -1;  // about 49 days: only the cancel ends the wait
    std::thread canceller([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        OperationCancel();
    });
    EXPECT_EQ(ParaCmdEther(&req, &param), 91001);
    canceller.join();
    EXPECT_EQ(results, std::vector<int32_t>(targets.size(), 91001));
    EXPECT_EQ(ErrCode, 91001);
    ExpectNoEntryLeft(/*learnedAllowed=*/true);
}

TEST_F(Parallel, EarlyRefusalsChangeNothing) {
    std::vector<MacAddr> targets = {DeviceMac(0), DeviceMac(1)};
    Prepare(targets);
    req.cmdLen = 3;
    EXPECT_EQ(ParaCmdEther(&req, &param), 90002);
    EXPECT_EQ(results, (std::vector<int32_t>{90002, 90002}));
    ExpectNoEntryLeft();
    EXPECT_EQ(rig.Device(0).DatagramCount(), 0u);

    // No target at all: the clearing still runs and the result is 0.
    const MacAddr before = DeviceMac(1);
    ASSERT_EQ(SetARP(kSharedIp, &before), 1);
    Prepare({});
    EXPECT_EQ(ParaCmdEther(&req, &param), 0);
    ExpectNoEntryLeft();
}

namespace {

constexpr int kManyDevices = 64;

class ManyDevices : public Parallel {
  protected:
    RigOptions Options() const override {
        RigOptions o;
        o.devices = kManyDevices;
        return o;
    }
};

}  // namespace

TEST_F(ManyDevices, EveryDeviceOfALargeRigGetsExactlyItsOwnDatagram) {
    std::vector<MacAddr> targets;
    for (int d = kManyDevices - 1; d >= 0; --d) targets.push_back(DeviceMac(d));
    Prepare(targets);
    const int64_t start = MonoNowNs();
    EXPECT_EQ(ParaCmdEther(&req, &param), 0) << GetErr();
    const int64_t tookUs = (MonoNowNs() - start) / 1000;
    for (int i = 0; i < kManyDevices; ++i) {
        EXPECT_EQ(results[static_cast<size_t>(i)], 0) << i;
        EXPECT_EQ(AnsweredBy(static_cast<size_t>(i)), kManyDevices - 1 - i) << i;
    }
    for (int d = 0; d < kManyDevices; ++d) EXPECT_EQ(rig.Device(d).device().ReceivedCount(), 1u) << d;
    ExpectNoEntryLeft();
    std::printf("ParaCmdEther, %d devices: %lld us\n", kManyDevices, static_cast<long long>(tookUs));
}
