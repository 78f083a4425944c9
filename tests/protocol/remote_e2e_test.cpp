// Relayed commands end to end: RemoteEther over real loopback UDP and
// RemoteSerial over a real pseudo-terminal, each through a simulated attached
// device whose relay forwards to simulated remote devices.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "core/state.h"
#include "devcmd.h"
#include "protocol/exchange.h"
#include "sim/device.h"
#include "sim/relay.h"
#include "sim/serial_device.h"
#include "sim/udp_device.h"
#include "tests/support/emulation.h"
#include "tests/support/hex.h"
#include "tests/support/params.h"

using devcmd::ErrCode;
using devcmd::sim::Action;
using devcmd::sim::Command;
using devcmd::sim::Device;
using devcmd::sim::Relay;

namespace {

using Clock = std::chrono::steady_clock;

// The access ID appears most significant byte first in the hand-written inner frame below (11 22
// 33 44), while the VCID there is least significant byte first (34 12).
constexpr uint32_t kAccessId = 0x11223344;
const Relay::Address kAddr = {1, 2, 3, 4, 5, 6, 7, 8};
// Differs from kAddr in all eight positions, so a relay that compared only part of the address
// would still keep the two devices apart.
const Relay::Address kOtherAddr = {0x80, 0, 0, 0, 0, 0, 0, 0x01};

using testsupport::Hex;

// One carrier with a simulated attached device on it.
class Carrier {
  public:
    virtual ~Carrier() = default;
    virtual bool Start() = 0;
    virtual Device& attached() = 0;
    // The exported operation of this carrier.
    virtual int Remote(CmdReq* req, RemoteAddr* remote) = 0;
    // The engine, with the other carrier's parameter left null.
    virtual int Exec(CmdReq* req, RemoteAddr* remote) = 0;
    // A response buffer that holds any answer as the carrier delivers it.
    virtual int32_t Capacity() const = 0;
    // Anything at all that arrived at the attached device, sound or not.
    virtual size_t Arrivals() = 0;
};

class EtherCarrier : public Carrier {
  public:
    bool Start() override {
        if (!dev_.Start("127.0.0.1", 0)) return false;
        param_ = EtherParam{};
        std::snprintf(param_.remoteIp, sizeof param_.remoteIp, "127.0.0.1");
        param_.remotePort = dev_.Port();
        return true;
    }
    Device& attached() override { return dev_.device(); }
    int Remote(CmdReq* req, RemoteAddr* remote) override { return RemoteEther(req, &param_, remote); }
    int Exec(CmdReq* req, RemoteAddr* remote) override {
        return devcmd::RemoteCmdExec(req, &param_, nullptr, remote, devcmd::Transport::kEther);
    }
    // The same figure as the upper limit in the "34~1472B" message. Capacities differ by carrier,
    // so tests compare respLen with Capacity() and not with a literal.
    int32_t Capacity() const override { return 1472; }
    size_t Arrivals() override { return dev_.DatagramCount(); }

  private:
    devcmd::sim::UdpDevice dev_;
    EtherParam param_{};
};

class SerialCarrier : public Carrier {
  public:
    bool Start() override {
        if (!dev_.Start()) return false;
        param_ = testsupport::SerialParams(dev_.PortName());
        // The name must be strictly shorter than the field to leave room for its terminating zero.
        // A name cut short would point at another port, so the rig refuses to start instead.
        return dev_.PortName().size() < sizeof param_.port;
    }
    Device& attached() override { return dev_.device(); }
    int Remote(CmdReq* req, RemoteAddr* remote) override { return RemoteSerial(req, &param_, remote); }
    int Exec(CmdReq* req, RemoteAddr* remote) override {
        return devcmd::RemoteCmdExec(req, nullptr, &param_, remote, devcmd::Transport::kSerial);
    }
    int32_t Capacity() const override { return 2945; }
    size_t Arrivals() override { return dev_.Packets().size(); }

  private:
    devcmd::sim::SerialDevice dev_;
    SerialParam param_{};
};

using CarrierFactory = std::function<std::unique_ptr<Carrier>()>;

struct CarrierCase {
    const char* name;
    CarrierFactory make;
};

// Names the carrier in test output instead of dumping the record's bytes.
void PrintTo(const CarrierCase& c, std::ostream* os) {
    *os << c.name;
}

class Relayed : public testing::TestWithParam<CarrierCase> {
  protected:
    void SetUp() override {
        AccessIdSetup(&kAccessId);
        if (std::string(GetParam().name) == "Serial") DEVCMD_SKIP_WITHOUT_TERMIOS2();
        carrier = GetParam().make();
        ASSERT_TRUE(carrier->Start());
        relay.AttachTo(carrier->attached());
        relay.AddRemote(kAddr, remote);
        relay.AddRemote(kOtherAddr, other);
    }

    // One relayed command; `resp` gets the carrier's capacity plus a margin.
    int Run(std::vector<uint8_t> body, int32_t retry = 0, int32_t timeout = 300, uint32_t vcid = 0x1234,
            bool viaEngine = false) {
        cmd = std::move(body);
        cmdCopy = cmd;
        resp.assign(static_cast<size_t>(carrier->Capacity()) + 16, 0xee);
        req = CmdReq{};
        req.vcid = vcid;
        req.cmd = cmd.data();
        req.cmdLen = static_cast<int32_t>(cmd.size());
        req.resp = resp.data();
        req.respLen = carrier->Capacity();
        req.retry = retry;
        req.timeout = timeout;
        req.reserved = 0xdeadbeef;
        const auto t0 = Clock::now();
        const int r = viaEngine ? carrier->Exec(&req, &addr) : carrier->Remote(&req, &addr);
        elapsedMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
        EXPECT_EQ(req.cmd, cmd.data());
        EXPECT_EQ(req.cmdLen, static_cast<int32_t>(cmdCopy.size())) << "cmdLen unchanged";
        EXPECT_EQ(cmd, cmdCopy) << "the caller's body unchanged";
        EXPECT_EQ(req.vcid, vcid);
        return r;
    }

    std::vector<uint8_t> Body() const { return {resp.begin(), resp.begin() + req.respLen}; }
    // The relay commands that the attached device received, in order.
    std::vector<Command> Outer() { return carrier->attached().Received(); }

    std::unique_ptr<Carrier> carrier;
    Relay relay;
    Device remote, other;
    // Status starts at 0xee so that "never written" differs from status 0. Run does not reset it,
    // so a test that runs twice must set it again to prove a second write.
    RemoteAddr addr{{1, 2, 3, 4, 5, 6, 7, 8}, 0xee};
    CmdReq req{};
    std::vector<uint8_t> cmd, cmdCopy, resp;
    int64_t elapsedMs = 0;
};

// Four bytes is the shortest body a relayed command accepts.
const std::vector<uint8_t> kBody = {0x01, 0x02, 0x03, 0x04};
// The remote device's default answer: status 0, then the command body.
const std::vector<uint8_t> kEcho = {0x00, 0x01, 0x02, 0x03, 0x04};

}  // namespace

TEST_P(Relayed, WorkedExampleEnvelopeAndAnswer) {
    ASSERT_EQ(Run(kBody), 0) << GetErr();

    // The 52-byte envelope, written out by hand.
    const std::vector<uint8_t> inner = {0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xab, 0x03, 0x00, 0x14,
                                        0x00, 0x01, 0xf0, 0x00, 0x00, 0x0c, 0x00, 0x00, 0x00, 0x11, 0x22,
                                        0x33, 0x44, 0x34, 0x12, 0x00, 0x00, 0x01, 0x02, 0x03, 0x04};
    // The 20-byte relay header: four zeros, the address in bytes 4 to 11, four zeros, then the
    // inner frame's length with the low byte first, 0x20 for 32.
    std::vector<uint8_t> envelope = {0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0, 0, 0x20, 0, 0, 0};
    envelope.insert(envelope.end(), inner.begin(), inner.end());
    // Guards the tables above against a slip: 20 header bytes and 32 frame bytes, of which the
    // last 4 are the command body.
    ASSERT_EQ(envelope.size(), 52u);

    const std::vector<Command> outer = Outer();
    ASSERT_EQ(outer.size(), 1u);
    EXPECT_EQ(outer[0].vcid, 0x3001);
    EXPECT_EQ(outer[0].accessId, kAccessId) << "the outer frame carries the same Access ID";
    EXPECT_EQ(Hex(outer[0].body), Hex(envelope));

    // The remote device got the inner frame byte for byte, lead-in restored.
    ASSERT_EQ(remote.ReceivedCount(), 1u);
    // The envelope carries the inner frame without its two leading zeros, so the remote device
    // sees 34 bytes where the envelope holds 32.
    std::vector<uint8_t> innerFrame = {0, 0};
    innerFrame.insert(innerFrame.end(), inner.begin(), inner.end());
    EXPECT_EQ(Hex(remote.Received()[0].frame), Hex(innerFrame));
    EXPECT_EQ(other.ReceivedCount(), 0u);

    // The caller gets the remote device's body, as a direct command would.
    EXPECT_EQ(req.respLen, 5);
    EXPECT_EQ(Body(), kEcho);
    EXPECT_EQ(resp[5], 0) << "a zero follows the body";
    EXPECT_EQ(addr.status, 0);
    EXPECT_EQ(0, std::memcmp(addr.addr, kAddr.data(), 8)) << "the address is not written";
}

TEST_P(Relayed, OuterVcidIsAlways3001) {
    for (uint32_t vcid : {0u, 0x1234u, 0x3001u, 0xffffu}) {
        SCOPED_TRACE(vcid);
        remote.ClearReceived();
        carrier->attached().ClearReceived();
        ASSERT_EQ(Run({9, 8, 7, 6, 5}, 0, 300, vcid), 0) << GetErr();
        ASSERT_EQ(Outer().size(), 1u);
        EXPECT_EQ(Outer()[0].vcid, 0x3001);
        ASSERT_EQ(remote.ReceivedCount(), 1u);
        EXPECT_EQ(remote.Received()[0].vcid, vcid);
        EXPECT_EQ(remote.Received()[0].body, cmd);
        EXPECT_EQ(Body(), (std::vector<uint8_t>{0, 9, 8, 7, 6, 5}));
    }
}

TEST_P(Relayed, RemoteDeviceIsPickedByTheAddress) {
    // Registered for 0x1234, the VCID Run uses by default. An answer unlike the echo shows which
    // device produced it.
    other.SetHandler(0x1234, [](const Command&) { return std::vector<uint8_t>{0, 'o', 't', 'h'}; });
    std::memcpy(addr.addr, kOtherAddr.data(), 8);
    ASSERT_EQ(Run(kBody), 0) << GetErr();
    EXPECT_EQ(remote.ReceivedCount(), 0u);
    EXPECT_EQ(other.ReceivedCount(), 1u);
    EXPECT_EQ(Body(), (std::vector<uint8_t>{0, 'o', 't', 'h'}));
}

TEST_P(Relayed, AgainFourTimesThenSuccess) {
    // Four busy answers use up all but the last of the five attempts, so the fifth must still be a
    // full one that reaches the remote device.
    relay.ScriptAgain(4);
    ASSERT_EQ(Run(kBody), 0) << GetErr();
    const std::vector<Command> outer = Outer();
    ASSERT_EQ(outer.size(), 5u);
    for (const Command& c : outer) EXPECT_EQ(c.frame, outer[0].frame) << "the same envelope every time";
    EXPECT_EQ(remote.ReceivedCount(), 1u);
    EXPECT_EQ(addr.status, 0);
    // The busy answers were 20-byte bodies; the capacity was given afresh to
    // every attempt, or the last, longer answer would not have fitted.
    EXPECT_EQ(Body(), kEcho);
}

TEST_P(Relayed, AgainFiveTimesIsAnError) {
    relay.ScriptAgain(6);
    EXPECT_EQ(Run(kBody), 90072);
    EXPECT_EQ(ErrCode, 90072);
    EXPECT_STREQ(GetErr(), "RemoteCmd Error, 0x12");
    EXPECT_EQ(addr.status, 0x12);
    EXPECT_EQ(req.respLen, carrier->Capacity()) << "respLen unchanged on failure";
    EXPECT_EQ(Outer().size(), 5u) << "at most five attempts";
    EXPECT_EQ(remote.ReceivedCount(), 0u);
}

TEST_P(Relayed, OtherStatusOnTheFifthAttemptIsAnError) {
    relay.ScriptAgain(4);
    relay.Script({0x05, true});
    EXPECT_EQ(Run(kBody), 90072);
    EXPECT_STREQ(GetErr(), "RemoteCmd Error, 0x05");
    EXPECT_EQ(addr.status, 0x05);
    EXPECT_EQ(Outer().size(), 5u);
    EXPECT_EQ(req.respLen, carrier->Capacity());
}

TEST_P(Relayed, OtherStatusIsUnwrappedAndHandedBack) {
    // Status 0x05 with the remote answer carried: one exchange, success.
    relay.Script({0x05, true});
    ASSERT_EQ(Run(kBody), 0) << GetErr();
    EXPECT_EQ(Outer().size(), 1u);
    EXPECT_EQ(addr.status, 0x05);
    EXPECT_EQ(Body(), kEcho);

    // Status 0x05 and nothing carried: the empty carried part fails the
    // frame check, and the status still reaches the caller.
    carrier->attached().ClearReceived();
    relay.Script({0x05, false});
    addr.status = 0xee;
    EXPECT_EQ(Run(kBody), 90011);
    EXPECT_STREQ(GetErr(), "Invalid Recv Data Length (34~1472B), 2");
    EXPECT_EQ(Outer().size(), 1u);
    EXPECT_EQ(addr.status, 0x05);
    EXPECT_EQ(req.respLen, carrier->Capacity());
}

TEST_P(Relayed, FailingExchangeOnTheThirdAttempt) {
    relay.ScriptAgain(2);
    Action answer, silent;
    silent.kind = Action::Kind::kSilent;
    carrier->attached().Script(answer, 2);
    carrier->attached().Script(silent);
    EXPECT_EQ(Run(kBody, 0, 100), 90017);
    EXPECT_EQ(ErrCode, 90017);
    EXPECT_STREQ(GetErr(), "No Response");
    EXPECT_EQ(addr.status, 0x12) << "the status of the second attempt";
    EXPECT_EQ(req.respLen, carrier->Capacity());
    EXPECT_EQ(Outer().size(), 3u);
    EXPECT_EQ(remote.ReceivedCount(), 0u);
}

TEST_P(Relayed, FailingFirstExchangeLeavesTheStatusAlone) {
    Action silent;
    silent.kind = Action::Kind::kSilent;
    carrier->attached().Script(silent, 2);
    EXPECT_EQ(Run(kBody, 1, 50), 90017);
    EXPECT_EQ(addr.status, 0xee);
    EXPECT_EQ(Outer().size(), 2u) << "the exchange made its own retry";
}

TEST_P(Relayed, BodyLengthBounds) {
    // 1392 is the largest body: a 1440-byte envelope, accepted.
    remote.SetHandler(0x1234, [](const Command& c) {
        return std::vector<uint8_t>{0, static_cast<uint8_t>(c.body.size()),
                                    static_cast<uint8_t>(c.body.size() >> 8), c.body.back()};
    });
    std::vector<uint8_t> big(1392);
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7);
    ASSERT_EQ(Run(big, 0, 500), 0) << GetErr();
    ASSERT_EQ(Outer().size(), 1u);
    EXPECT_EQ(Outer()[0].body.size(), 1440u);
    ASSERT_EQ(remote.ReceivedCount(), 1u);
    EXPECT_EQ(remote.Received()[0].body, big);
    EXPECT_EQ(Body(), (std::vector<uint8_t>{0, 0x70, 0x05, big.back()}));

    // Outside 4..1392 nothing reaches the device.
    carrier->attached().ClearReceived();
    for (size_t len : {3u, 1393u}) {
        SCOPED_TRACE(len);
        EXPECT_EQ(Run(std::vector<uint8_t>(len, 1)), 90071);
        EXPECT_EQ(GetErr(), "Send RemoteCmd Length (4~1392 byte), " + std::to_string(len));
        EXPECT_EQ(addr.status, 0) << "untouched since the success";
    }
    ASSERT_EQ(Run(std::vector<uint8_t>(4, 1)), 0) << GetErr();
    EXPECT_EQ(carrier->Arrivals(), 2u) << "only the two accepted commands arrived";
}

TEST_P(Relayed, OuterBodyTooShortToCarryAFrame) {
    // The attached device answers its own short bodies. Shorter than the
    // 20-byte relay header: refused, and the body stays where it lies.
    struct Case {
        std::vector<uint8_t> body;
        const char* msg;
    } cases[] = {
        {{0, 0xa1, 0xa2, 0xa3}, "Invalid Recv Data Length (34~1472B), -14"},
        {std::vector<uint8_t>(19, 0x5c), "Invalid Recv Data Length (34~1472B), 1"},
        {std::vector<uint8_t>(20, 0), "Invalid Recv Data Length (34~1472B), 2"},
        {std::vector<uint8_t>(51, 0), "Invalid Recv Data Length (34~1472B), 33"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body.size());
        Action a;
        a.body = c.body;
        a.body->at(0) = 0x00;
        carrier->attached().Script(a);
        EXPECT_EQ(Run(kBody), 90011);
        EXPECT_EQ(ErrCode, 90011);
        EXPECT_STREQ(GetErr(), c.msg);
        EXPECT_EQ(addr.status, 0);
        EXPECT_EQ(req.respLen, carrier->Capacity());
        if (c.body.size() < 20) {
            EXPECT_EQ(
                Hex(std::vector<uint8_t>(resp.begin(), resp.begin() + static_cast<long>(c.body.size()))),
                Hex(*a.body))
                << "nothing was moved";
            EXPECT_EQ(resp[c.body.size()], 0);
        }
    }
}

TEST_P(Relayed, CarriedFrameIsCheckedLikeAnyResponse) {
    Action badMarker, badLength;
    badMarker.kind = Action::Kind::kBadMarker;
    badLength.kind = Action::Kind::kBadDataBodyLength;

    remote.Script(badMarker);
    EXPECT_EQ(Run(kBody), 90012);
    EXPECT_STREQ(GetErr(), "Format Indication Code(aaaaaaaa_aaaaaaab), 1");
    EXPECT_EQ(addr.status, 0);
    EXPECT_EQ(req.respLen, carrier->Capacity());

    remote.Script(badLength);
    addr.status = 0xee;
    EXPECT_EQ(Run(kBody), 90013);
    EXPECT_STREQ(GetErr(), "Data Body Length (20~1456B), 19");
    EXPECT_EQ(addr.status, 0);
    EXPECT_EQ(Outer().size(), 2u) << "a bad carried frame is not retried";
}

TEST_P(Relayed, UnreachableRemoteIsReportedByTheStatus) {
    Action silent;
    silent.kind = Action::Kind::kSilent;
    remote.Script(silent);
    // The error code is the same for both causes in this test; only the status tells a silent
    // device from an unknown address.
    EXPECT_EQ(Run(kBody), 90011);
    EXPECT_EQ(addr.status, Relay::kStatusRemoteSilent);

    addr.addr[0] = 0x42;  // no device there
    EXPECT_EQ(Run(kBody), 90011);
    EXPECT_EQ(addr.status, Relay::kStatusUnknownAddress);
    EXPECT_EQ(relay.RecordCount(), 2u);
}

TEST_P(Relayed, EngineIgnoresTheOtherCarrierAndCopiesNothingBack) {
    ASSERT_EQ(Run(kBody, 0, 300, 0x1234, /*viaEngine=*/true), 0) << GetErr();
    EXPECT_EQ(Body(), kEcho);
    EXPECT_EQ(addr.status, 0);
}

TEST_P(Relayed, CancelDuringTheExchange) {
    Action slow;
    slow.delayMs = 3000;
    carrier->attached().Script(slow);
    std::thread canceller([&] {
        carrier->attached().WaitReceived(1, 2000);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        OperationCancel();
    });
    const int r = Run(kBody, 2, 5000);
    canceller.join();
    EXPECT_EQ(r, 91001);
    EXPECT_EQ(ErrCode, 91001);
    EXPECT_EQ(addr.status, 0xee);
    EXPECT_EQ(req.respLen, carrier->Capacity());
    EXPECT_LT(elapsedMs, 2000);
    EXPECT_EQ(devcmd::ContinueFlag.load(), 0) << "the cancel is left for the caller to see";
}

TEST_P(Relayed, CancelBeforeTheCallHasNoEffect) {
    OperationCancel();
    // One busy answer makes the call go through two attempts, and the earlier cancel must stop
    // neither.
    relay.ScriptAgain(1);
    EXPECT_EQ(Run(kBody), 0) << GetErr();
    EXPECT_EQ(devcmd::ContinueFlag.load(), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Carriers, Relayed,
    testing::Values(CarrierCase{"Ether", [] { return std::make_unique<EtherCarrier>(); }},
                    CarrierCase{"Serial", [] { return std::make_unique<SerialCarrier>(); }}),
    [](const testing::TestParamInfo<CarrierCase>& info) { return std::string(info.param.name); });
