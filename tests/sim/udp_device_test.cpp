// The simulated UDP device on its own, served by a thread of its own and by
// an event loop shared with other devices: what it sends back, seen through
// a raw socket on 127.0.0.1 (no command exchange involved).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "sim/device.h"
#include "sim/faults.h"
#include "sim/udp_device.h"
#include "sim/udp_loop.h"
#include "tests/support/actions.h"

namespace {

using devcmd::sim::Action;
using devcmd::sim::BuildFrame;
using devcmd::sim::FaultOptions;
using devcmd::sim::FaultPlan;
using devcmd::sim::UdpDevice;
using devcmd::sim::UdpLoop;

int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

struct Arrival {
    uint16_t fromPort = 0;
    std::vector<uint8_t> bytes;
    int64_t atMs = 0;
    bool operator==(const Arrival& o) const { return fromPort == o.fromPort && bytes == o.bytes; }
};

// The host's end: a UDP socket on 127.0.0.1 that sends command frames and
// collects whatever comes back.
class Peer {
  public:
    Peer() {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
    }
    ~Peer() { close(fd_); }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    void Send(uint16_t port, const std::vector<uint8_t>& frame) const {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(port);
        ASSERT_EQ(
            sendto(fd_, frame.data(), frame.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to),
            static_cast<ssize_t>(frame.size()));
    }
    // What arrives until nothing more came for quietMs.
    std::vector<Arrival> Collect(int quietMs) const {
        std::vector<Arrival> got;
        for (;;) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, quietMs) <= 0) return got;
            uint8_t buf[4096];
            sockaddr_in from{};
            socklen_t len = sizeof from;
            const ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n < 0) return got;
            got.push_back({ntohs(from.sin_port), std::vector<uint8_t>(buf, buf + n), NowMs()});
        }
    }

  private:
    int fd_ = -1;
};

std::vector<uint8_t> Command(uint8_t tag) {
    return BuildFrame(0x1234, 7, std::vector<uint8_t>{tag, 2, 3, 4});
}

// How a device is served: a thread of its own, or a loop shared with others.
enum class Serving { kOwnThread, kLoop };

std::string Name(const testing::TestParamInfo<Serving>& info) {
    return info.param == Serving::kOwnThread ? "OwnThread" : "Loop";
}

class SimUdp : public testing::TestWithParam<Serving> {
  protected:
    UdpDevice& NewDevice() {
        devices_.push_back(std::make_unique<UdpDevice>());
        UdpDevice& d = *devices_.back();
        const bool ok = GetParam() == Serving::kLoop ? d.Start(loop_) : d.Start();
        EXPECT_TRUE(ok);
        return d;
    }

    UdpLoop loop_;  // declared first: outlives the devices
    std::vector<std::unique_ptr<UdpDevice>> devices_;
};

INSTANTIATE_TEST_SUITE_P(Serving, SimUdp, testing::Values(Serving::kOwnThread, Serving::kLoop), Name);

// What one scripted action sends back for one command, byte for byte.
struct ActionCase {
    const char* name;
    Action action;
    std::vector<std::vector<uint8_t>> want;  // the datagrams, in order
};

std::vector<ActionCase> ActionCases() {
    const std::vector<uint8_t> good = BuildFrame(0x1234, 7, std::vector<uint8_t>{0, 9, 2, 3, 4});
    std::vector<uint8_t> badMarker = good;
    badMarker[9] = 0xaa;
    std::vector<uint8_t> badLength = good;
    badLength[12] = 19;
    badLength[13] = 0;
    std::vector<uint8_t> oversize = good;
    oversize.resize(1600, 0);
    oversize[12] = (1600 - 14) & 0xff;
    oversize[13] = (1600 - 14) >> 8;
    auto with = [](Action a) {
        a.body = std::vector<uint8_t>{0, 9, 2, 3, 4};
        return a;
    };
    using devcmd::sim::Kind;
    return {
        {"answer", with({}), {good}},
        {"silent", with(devcmd::sim::Silent()), {}},
        {"bad marker", with(Kind(Action::Kind::kBadMarker)), {badMarker}},
        {"bad data body length", with(Kind(Action::Kind::kBadDataBodyLength)), {badLength}},
        {"oversize", with(Kind(Action::Kind::kOversize)), {oversize}},
        {"duplicate", with(devcmd::sim::Duplicate()), {good, good}},
        {"bad then good", with(devcmd::sim::BadThenGood()), {badMarker, good}},
        {"delayed", with(devcmd::sim::Delayed(40)), {good}},
    };
}

TEST_P(SimUdp, EachActionSendsItsDatagramsFromTheAddressAsked) {
    UdpDevice& dev = NewDevice();
    Peer peer;
    for (const ActionCase& c : ActionCases()) {
        SCOPED_TRACE(c.name);
        dev.device().Script(c.action);
        const int64_t sent = NowMs();
        peer.Send(dev.Port(), Command(1));
        const std::vector<Arrival> got = peer.Collect(150);
        ASSERT_EQ(got.size(), c.want.size());
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].bytes, c.want[i]) << i;
            EXPECT_EQ(got[i].fromPort, dev.Port());
            EXPECT_GE(got[i].atMs - sent, c.action.delayMs);
        }
    }
    EXPECT_EQ(dev.DatagramCount(), ActionCases().size());
    EXPECT_EQ(dev.Datagrams()[0].toIp, "127.0.0.1");
}

// A seeded fault plan decides the same losses, copies, reorders and
// corruptions whoever serves the device: both ways send the same datagrams.
TEST(SimUdpServing, ASeededFaultPlanSendsTheSameDatagramsOnAThreadAndOnALoop) {
    FaultOptions options;
    options.seed = 17;
    options.loseCommand = 0.1;
    options.loseAnswer = 0.1;
    options.duplicateCommand = 0.1;
    options.duplicateAnswer = 0.2;
    options.reorder = 0.2;
    options.corrupt = 0.2;
    options.noise = 0.1;
    std::vector<std::vector<std::vector<uint8_t>>> runs;
    for (Serving serving : {Serving::kOwnThread, Serving::kLoop}) {
        UdpLoop loop;
        UdpDevice dev;
        ASSERT_TRUE(serving == Serving::kLoop ? dev.Start(loop) : dev.Start());
        FaultPlan plan(options);
        dev.SetFaults(&plan);
        Peer peer;
        std::vector<std::vector<uint8_t>> got;
        for (uint8_t k = 0; k < 40; ++k) {
            peer.Send(dev.Port(), Command(k));
            for (Arrival& a : peer.Collect(20)) got.push_back(std::move(a.bytes));
        }
        dev.SetFaults(nullptr);
        runs.push_back(std::move(got));
    }
    EXPECT_GT(runs[0].size(), 20u);
    EXPECT_EQ(runs[0], runs[1]);
}

TEST_P(SimUdp, AReplyDelayHoldsTheAnswersOfOneDeviceOnly) {
    UdpDevice& slow = NewDevice();
    UdpDevice& quick = NewDevice();
    slow.SetReplyDelay(std::chrono::milliseconds(200));
    Peer peer;
    const int64_t sent = NowMs();
    // Two commands to the slow device, then one to the quick one: the slow
    // one takes its second command while its first answer waits.
    peer.Send(slow.Port(), Command(1));
    peer.Send(slow.Port(), Command(2));
    peer.Send(quick.Port(), Command(3));
    const std::vector<Arrival> got = peer.Collect(400);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].fromPort, quick.Port());
    EXPECT_LT(got[0].atMs - sent, 150);
    for (int i : {1, 2}) {
        EXPECT_EQ(got[i].fromPort, slow.Port());
        EXPECT_GE(got[i].atMs - sent, 200);
        EXPECT_EQ(got[i].bytes[31], i) << "answers in the order of their commands";
    }
    EXPECT_LT(got[2].atMs - got[1].atMs, 100) << "the second command was not kept waiting for the first";
    EXPECT_EQ(slow.AnswersSent(), 2u);

    slow.SetReplyDelay(std::chrono::nanoseconds(0));
    const int64_t again = NowMs();
    peer.Send(slow.Port(), Command(4));
    ASSERT_EQ(peer.Collect(150).size(), 1u);
    EXPECT_LT(NowMs() - again, 190);
}

TEST_P(SimUdp, StoppingOneDeviceLeavesTheOthersServing) {
    std::vector<UdpDevice*> devs;
    for (int i = 0; i < 5; ++i) devs.push_back(&NewDevice());
    const bool onLoop = GetParam() == Serving::kLoop;
    EXPECT_EQ(loop_.Devices(), onLoop ? 5u : 0u);
    devs[2]->Stop();
    EXPECT_FALSE(devs[2]->Running());
    EXPECT_EQ(loop_.Devices(), onLoop ? 4u : 0u);
    Peer peer;
    for (UdpDevice* d : devs) peer.Send(d->Port(), Command(1));
    const std::vector<Arrival> got = peer.Collect(150);
    std::vector<uint16_t> from;
    for (const Arrival& a : got) from.push_back(a.fromPort);
    std::sort(from.begin(), from.end());
    std::vector<uint16_t> want;
    for (int i : {0, 1, 3, 4}) want.push_back(devs[static_cast<size_t>(i)]->Port());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(from, want);
    for (int i : {0, 1, 3, 4}) EXPECT_EQ(devs[static_cast<size_t>(i)]->device().ReceivedCount(), 1u);
    EXPECT_EQ(devs[2]->device().ReceivedCount(), 0u);
}

}  // namespace
