// The parallel calls at the sizes that installations with a shared address
// reach: 250 devices on the rig, and 2048 targets (the most a parallel call
// takes): the rig's devices and then hardware addresses of no device. Both
// under the descriptor soft limit most systems start a process with (1024)
// and with it raised: where the limit leaves a target without a socket, that
// target fails with its own code, and no target ever ends with 0 for a
// datagram that reached another device.
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "devcmd.h"
#include "tests/support/rig.h"
#include "sim/firmware_sink.h"
#include "tests/support/library_state.h"
#include "tests/support/para_targets.h"
#include "tests/support/test_images.h"

namespace devcmd {
namespace {

constexpr int kDevices = 250;
constexpr int kWide = 2048;
constexpr uint16_t kVcid = 0x1234;
constexpr int32_t kNoResponse = 90017;

// Sets the descriptor soft limit for the life of the object.
class SoftLimit {
  public:
    explicit SoftLimit(rlim_t soft) {
        getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit l = saved_;
        l.rlim_cur = std::min(soft, saved_.rlim_max);
        ok_ = setrlimit(RLIMIT_NOFILE, &l) == 0;
    }
    ~SoftLimit() { setrlimit(RLIMIT_NOFILE, &saved_); }
    SoftLimit(const SoftLimit&) = delete;
    SoftLimit& operator=(const SoftLimit&) = delete;
    bool ok() const { return ok_; }
    static rlim_t Hard() {
        rlimit l{};
        getrlimit(RLIMIT_NOFILE, &l);
        return l.rlim_max;
    }

  private:
    rlimit saved_{};
    bool ok_ = false;
};

class AtScale : public rig::RigTest, protected testsupport::ParaTargets {
  protected:
    rig::RigOptions Options() const override { return {.devices = kDevices}; }
    void SetUp() override {
        rig::RigTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        for (int i = 0; i < rig.Devices(); ++i) {
            sinks.push_back(std::make_unique<sim::FirmwareSink>(kVcid));
            sinks.back()->Attach(rig.Device(i).device());
        }
        std::snprintf(ether.remoteIp, sizeof ether.remoteIp, "%s", rig::kSharedIp);
        ether.remotePort = rig.DevicePort();
        testsupport::ResetLibraryState();
    }

    // `n` targets: the rig's devices first, then addresses of no device.
    ParaCmdReq Request(int n, std::vector<uint8_t>& cmd, int32_t timeout) {
        std::vector<MacAddr> targets;
        for (int i = 0; i < n; ++i) targets.push_back(rig::DeviceMac(i));
        Reset(targets, 1600, 0xEE, 1472);
        ParaCmdReq r{};
        r.vcid = kVcid;
        r.cmd = cmd.data();
        r.cmdLen = static_cast<int32_t>(cmd.size());
        r.retry = 0;
        r.timeout = timeout;
        SetLists(r);
        return r;
    }

    std::vector<std::unique_ptr<sim::FirmwareSink>> sinks;
    EtherParam ether{};
};

// With its own socket for every exchange and the next exchange's sockets
// opened while the devices answer, an upload holds two sockets per device
// at times, beside the rig's own device sockets in this process.
TEST_F(AtScale, AnUploadToTwoHundredFiftyDevicesFitsTheUsualDescriptorLimit) {
    const SoftLimit limit(1024);
    ASSERT_TRUE(limit.ok());
    std::vector<uint8_t> image = RandomImage(64 * 1024 + 100, 7);
    const std::vector<uint8_t> sent = image;
    ParaCmdReq req = Request(kDevices, image, 500);
    req.retry = 2;
    const int fds = rig::OpenDescriptorCount();
    EXPECT_EQ(ParaFirmUp(&req, &ether), 0) << GetErr();
    EXPECT_EQ(rig::OpenDescriptorCount(), fds) << "a descriptor was left open";
    for (int i = 0; i < kDevices; ++i) {
        EXPECT_EQ(results[static_cast<size_t>(i)], 0) << "device " << i;
        EXPECT_EQ(sinks[static_cast<size_t>(i)]->Image(), sent) << "device " << i;
    }
}

TEST_F(AtScale, TwoThousandFortyEightTargetsEndWithoutAFalseSuccess) {
    struct Case {
        const char* what;
        bool upload;
        rlim_t soft;  // 0: the hard limit
    };
    const Case cases[] = {
        {"ParaCmdEther, descriptors enough", false, 0},
        {"ParaFirmUp, descriptors enough", true, 0},
        {"ParaCmdEther, soft limit 1024", false, 1024},
        {"ParaFirmUp, soft limit 1024", true, 1024},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const rlim_t soft = c.soft == 0 ? SoftLimit::Hard() : c.soft;
        if (c.soft == 0 && soft < kWide + 2 * kDevices + 64) {
            std::printf("SKIPPED part: %s (the hard limit is %llu)\n", c.what,
                        static_cast<unsigned long long>(soft));
            continue;
        }
        std::vector<uint8_t> body =
            c.upload ? RandomImage(4 * 1024 + 10, 3) : std::vector<uint8_t>(1040, 0x5a);
        ParaCmdReq req = Request(kWide, body, 300);
        const int fds = rig::OpenDescriptorCount();
        int rc = 0;
        {
            const SoftLimit limit(soft);
            ASSERT_TRUE(limit.ok());
            rc = c.upload ? ParaFirmUp(&req, &ether) : ParaCmdEther(&req, &ether);
        }
        EXPECT_EQ(rig::OpenDescriptorCount(), fds) << "a descriptor was left open";
        EXPECT_NE(rc, 0) << "targets without a device cannot all have answered";
        int answered = 0;
        std::vector<int> falseSuccess;
        std::vector<int> notNoResponse;
        std::map<int32_t, int> codes;
        for (int i = 0; i < kWide; ++i) {
            const int32_t r = results[static_cast<size_t>(i)];
            ++codes[r];
            if (i < kDevices) {
                answered += r == 0;
            } else if (r == 0) {
                falseSuccess.push_back(i);
            } else if (r != kNoResponse) {
                notNoResponse.push_back(i);
            }
        }
        std::string seen;
        for (const auto& [code, n] : codes) seen += " " + std::to_string(code) + ":" + std::to_string(n);
        EXPECT_TRUE(falseSuccess.empty())
            << falseSuccess.size() << " targets without a device ended with 0, the first "
            << falseSuccess.front() << "; results (code:count)" << seen;
        if (c.soft == 0) {
            EXPECT_TRUE(notNoResponse.empty()) << "results (code:count)" << seen;
        }
        // With descriptors enough, every device answers; under the low
        // limit, those that got a socket may.
        if (c.soft == 0) {
            EXPECT_EQ(answered, kDevices);
        }
    }
}

}  // namespace
}  // namespace devcmd
