// The parallel operations in the many-device rig (network namespaces, root
// only): under loss each device gets its command, and a cancel at any point
// returns 91001 in every slot and leaves no socket and no static ARP entry.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/state.h"
#include "devcmd.h"
#include "sim/faults.h"
#include "sim/firmware_sink.h"
#include "tests/robust/robust.h"
#include "tests/support/para_targets.h"
#include "tests/support/rig.h"

using devcmd::rig::DeviceMac;
using devcmd::rig::kSharedIp;

namespace {

// Sends parallel commands and uploads to four rig devices behind one shared address, first with
// datagram loss, then with a cancel from a second thread. The base fixture owns the request and
// its result lists, and Prepare rebuilds both, so it has to run before each call. The upload
// fixture goes through the same Prepare, then swaps an image in for the small body and reads the
// outcome from one sink per device. Besides the return codes, the tests compare descriptor counts
// and look for leftover static neighbour entries.
constexpr int kDevices = 4;

class RigRobust : public devcmd::rig::RigTest, protected testsupport::ParaTargets {
  protected:
    devcmd::rig::RigOptions Options() const override {
        devcmd::rig::RigOptions o;
        o.devices = kDevices;
        return o;
    }
    void SetUp() override {
        RigTest::SetUp();
        // A skip or fatal failure in the base SetUp only returns from that call, so it has to be
        // checked here before the rig is used.
        if (IsSkipped() || HasFatalFailure()) return;
        std::strcpy(param.localIp, "");
        param.localPort = 0;
        std::strcpy(param.remoteIp, kSharedIp);
        param.remotePort = rig.DevicePort();
        // The baseline is taken with the rig already up, so it includes the rig's own descriptors;
        // TearDown therefore compares before it calls RigTest::TearDown.
        fds = devcmd::rig::OpenDescriptorCount();
        devcmd::ArmContinue();
    }
    void TearDown() override {
        if (!IsSkipped()) {
            for (int i = 0; i < rig.Devices(); ++i) rig.Device(i).SetFaults(nullptr);
            EXPECT_EQ(devcmd::rig::OpenDescriptorCount(), fds) << robust::OpenDescriptorList();
        }
        RigTest::TearDown();
    }

    void Prepare(int retry, int timeout) {
        std::vector<MacAddr> targets;
        for (int i = 0; i < kDevices; ++i) targets.push_back(DeviceMac(i));
        Reset(targets, 1600, 0xee, 1472);
        req = ParaCmdReq{};
        req.vcid = 0x2001;
        req.cmd = body;
        req.cmdLen = sizeof body;
        req.retry = retry;
        req.timeout = timeout;
        // Must follow the reset of req above, which would wipe the list pointers.
        SetLists(req);
    }

    // No static entry for the shared address is left. (A dynamic one that
    // the kernel learned for an ICMP error after a cancel is its own.)
    void ExpectNoStaticEntry() {
        for (const std::string& line : rig.HostNeighbours(kSharedIp)) {
            EXPECT_EQ(line.find("PERMANENT"), std::string::npos) << "static entry left: " << line;
        }
    }

    // Sum over all devices, polled from the canceller's thread while the command is still running.
    size_t Received() {
        size_t n = 0;
        for (int i = 0; i < rig.Devices(); ++i) n += rig.Device(i).device().ReceivedCount();
        return n;
    }

    EtherParam param{};
    uint8_t body[6] = {0xc0, 0xff, 0xee, 1, 2, 3};
    ParaCmdReq req{};
    int fds = 0;
};

TEST_F(RigRobust, ParallelCommandUnderLossReachesEveryDevice) {
    // The devices get raw pointers to the plans; holding each plan by unique_ptr keeps its address
    // fixed when the vector grows.
    std::vector<std::unique_ptr<devcmd::sim::FaultPlan>> plans;
    for (int i = 0; i < kDevices; ++i) {
        devcmd::sim::FaultOptions o;
        o.seed = 100 + static_cast<uint64_t>(i);
        o.loseCommand = 0.15;
        o.loseAnswer = 0.15;
        plans.push_back(std::make_unique<devcmd::sim::FaultPlan>(o));
        rig.Device(i).SetFaults(plans.back().get());
    }
    for (int round = 0; round < 20; ++round) {
        // With 15% loss each way an attempt fails with 1 - 0.85 * 0.85, about 28%. If losses are
        // independent, ten failures in a row come to about 3 in a million.
        Prepare(10, 40);
        ASSERT_EQ(ParaCmdEther(&req, &param), 0) << "round " << round << ": " << GetErr();
        EXPECT_EQ(results, std::vector<int32_t>(kDevices, 0));
        for (int i = 0; i < kDevices; ++i) EXPECT_EQ(lens[i], 7) << "device " << i;
    }
    ExpectNoStaticEntry();
}

// With four devices and one datagram each per attempt, k = 1 and 2 cancel within the first
// attempt, 4 when it is fully delivered, 5 needs a second attempt and 9 a third.
TEST_F(RigRobust, ParallelCommandCancelledAtManyPoints) {
    // Devices 0..3 silent: the exchange waits, attempt after attempt; the
    // cancel comes after the k-th datagram reached a device.
    for (size_t k : {1u, 2u, 4u, 5u, 9u}) {
        SCOPED_TRACE("after datagram " + std::to_string(k));
        for (int i = 0; i < rig.Devices(); ++i) {
            // Counts left from the previous k would satisfy Received() >= k at once and fire the
            // cancel too early.
            rig.Device(i).ClearRecords();
            rig.Device(i).device().ClearScript();
            devcmd::sim::Action silent;
            silent.kind = devcmd::sim::Action::Kind::kSilent;
            rig.Device(i).device().Script(silent, 100);
        }
        Prepare(20, 30);
        const int before = devcmd::rig::OpenDescriptorCount();
        robust::Canceller cancel([&] { return Received() >= k; });
        const int rc = ParaCmdEther(&req, &param);
        // Read before Join so that waiting for the thread is not counted. If the cancel never
        // fired, the time is measured from the clock's epoch, and the 500 ms limit fails as well.
        const int64_t late = cancel.MsSinceCancel();
        cancel.Join();
        EXPECT_EQ(rc, 91001);
        EXPECT_EQ(results, std::vector<int32_t>(kDevices, 91001));
        EXPECT_LT(late, 500);
        EXPECT_EQ(devcmd::rig::OpenDescriptorCount(), before) << robust::OpenDescriptorList();
        EXPECT_EQ(devcmd::SockStarted, 0);
        ExpectNoStaticEntry();
    }
}

// ParaFirmUp: every device has a firmware sink of its own.
class RigUploads : public RigRobust {
  protected:
    static constexpr uint16_t kVcid = 0x2001;
    void SetUp() override {
        RigRobust::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        for (int i = 0; i < kDevices; ++i) {
            sinks.push_back(std::make_unique<devcmd::sim::FirmwareSink>(kVcid));
            sinks.back()->Attach(rig.Device(i).device());
        }
    }
    // Prepare points the request at the six-byte body, so the image has to be set after it. The
    // copy in work is a member and outlives the call.
    int Upload(const std::vector<uint8_t>& image, int retry, int timeout) {
        work = image;
        Prepare(retry, timeout);
        req.vcid = kVcid;
        req.cmd = work.data();
        req.cmdLen = static_cast<int32_t>(work.size());
        return ParaFirmUp(&req, &param);
    }
    bool AnyInProgress() const {
        for (const auto& s : sinks) {
            if (s->InProgress() != 0) return true;
        }
        return false;
    }
    // Waits at most 400 * 5 ms, about two seconds, and returns without an error if a sink is still
    // busy.
    void WaitQuiet() {
        for (int i = 0; i < 400 && AnyInProgress(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }

    std::vector<std::unique_ptr<devcmd::sim::FirmwareSink>> sinks;
    std::vector<uint8_t> work;
};

// Repeatable bytes: the same n gives the same image, and a shorter image is a prefix of a longer
// one. Bits 16 to 23 are used because the low bits of such a generator repeat quickly. The first
// state is 0xD3DC167E, so the first byte is 0xDC.
std::vector<uint8_t> Image(size_t n) {
    std::vector<uint8_t> v(n);
    uint32_t x = 12345;
    for (auto& b : v) {
        x = x * 1103515245 + 12345;
        b = static_cast<uint8_t>(x >> 16);
    }
    return v;
}

TEST_F(RigUploads, ParallelUploadUnderLossStoresTheImageOnEveryDevice) {
    const std::vector<uint8_t> image = Image(200000);
    std::vector<std::unique_ptr<devcmd::sim::FaultPlan>> plans;
    for (int i = 0; i < kDevices; ++i) {
        devcmd::sim::FaultOptions o;
        o.seed = 500 + static_cast<uint64_t>(i);
        o.loseCommand = 0.1;
        o.loseAnswer = 0.1;
        plans.push_back(std::make_unique<devcmd::sim::FaultPlan>(o));
        rig.Device(i).SetFaults(plans.back().get());
    }
    ASSERT_EQ(Upload(image, 10, 20), 0) << GetErr();
    EXPECT_EQ(results, std::vector<int32_t>(kDevices, 0));
    WaitQuiet();
    for (int i = 0; i < kDevices; ++i) {
        SCOPED_TRACE("device " + std::to_string(i) + ": " + devcmd::sim::CountsText(plans[i]->counts()));
        EXPECT_TRUE(sinks[i]->Complete());
        EXPECT_TRUE(sinks[i]->Image() == image);
        // Shows that answers really were lost; otherwise a run without loss would pass too.
        EXPECT_GT(plans[i]->counts().answersLost, 0u);
    }
    EXPECT_EQ(devcmd::SockStarted, 0);
    ExpectNoStaticEntry();
}

TEST_F(RigUploads, ParallelUploadWithTooFewRetriesFailsWithNoResponse) {
    const std::vector<uint8_t> image = Image(100000);
    std::vector<std::unique_ptr<devcmd::sim::FaultPlan>> plans;
    for (int i = 0; i < kDevices; ++i) {
        devcmd::sim::FaultOptions o;
        o.seed = 600 + static_cast<uint64_t>(i);
        o.loseCommand = 0.1;
        plans.push_back(std::make_unique<devcmd::sim::FaultPlan>(o));
        rig.Device(i).SetFaults(plans.back().get());
    }
    EXPECT_EQ(Upload(image, 0, 20), 90017) << GetErr();
    EXPECT_EQ(devcmd::ErrCode, 90017);
    // Some devices may get through, so one slot with the code is enough.
    EXPECT_NE(std::count(results.begin(), results.end(), 90017), 0);
    EXPECT_EQ(devcmd::SockStarted, 0);
    ExpectNoStaticEntry();
    WaitQuiet();
}

TEST_F(RigUploads, ParallelUploadCancelledAtManyChunks) {
    const std::vector<uint8_t> image = Image(0xD0000 + 5000);
    // 0xD0000 / 1024 is 832, so this is chunk 831. The list then takes 832, the first chunk past
    // that boundary, and 834, inside the 5000-byte tail that ends with chunk 836.
    const size_t lastOfFirst = 0xD0000 / 1024 - 1;
    for (size_t at : {size_t{0}, size_t{9}, lastOfFirst, lastOfFirst + 1, lastOfFirst + 3}) {
        SCOPED_TRACE("at chunk " + std::to_string(at));
        for (auto& s : sinks) s->Reset();
        // Holding this chunk on one device keeps its sink in progress long enough for the
        // canceller's poll to see it.
        sinks[2]->DelayChunk(at, 400);
        const int before = devcmd::rig::OpenDescriptorCount();
        robust::Canceller cancel([this] { return AnyInProgress(); }, 120000);
        const int rc = Upload(image, 2, 1000);
        const int64_t late = cancel.MsSinceCancel();
        cancel.Join();
        // Checked after Join, when the flag is final; without a cancel the checks below would mean
        // nothing.
        ASSERT_TRUE(cancel.Fired());
        EXPECT_EQ(rc, 91001) << GetErr();
        EXPECT_EQ(results, std::vector<int32_t>(kDevices, 91001));
        EXPECT_LT(late, 500);
        EXPECT_EQ(devcmd::rig::OpenDescriptorCount(), before) << robust::OpenDescriptorList();
        EXPECT_EQ(devcmd::SockStarted, 0);
        ExpectNoStaticEntry();
        // A sink still busy from this round would trigger the next round's canceller immediately.
        WaitQuiet();
    }
}

}  // namespace
