// CmdEther and the relayed commands through the exported functions, against
// simulated devices on 127.0.0.1 and on a pseudo-terminal: the result, the
// message GetErr() gives, what the caller's record holds afterwards and what
// went onto the wire.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/state.h"
#include "devcmd.h"
#include "sim/device.h"
#include "sim/relay.h"
#include "sim/serial_device.h"
#include "sim/udp_device.h"
#include "tests/support/emulation.h"
#include "tests/support/params.h"

namespace {

using devcmd::sim::Action;
using devcmd::sim::Command;
using devcmd::sim::Relay;

// Drives the exported exchange functions against simulated devices and compares the return code,
// the error text, the caller's record and the device's own records. The direct tests build a
// request in the fixture, script the device's next answers, call CmdEther and then read what the
// device received. The relayed tests run the same body over UDP or a serial line through a carrier
// object, with a relay attached to the carrier's device and a second device behind it. Request
// buffers live in the fixtures because a request holds only pointers, so a fixture handles one
// request at a time. Scripts must be set before the call that is to meet them.
constexpr int32_t kCapacity = 1472;
// A byte the expected answers do not contain at the positions compared, so a position the exchange
// never wrote shows up as 0xEE instead of passing by chance.
constexpr uint8_t kFill = 0xEE;

// One script entry covers one received command, so a device that must stay silent through several
// attempts needs the entry repeated that many times.
Action Silent() {
    Action a;
    a.kind = Action::Kind::kSilent;
    return a;
}

// Only the delay is changed, so the device still gives its ordinary answer, the echo, after this
// many milliseconds.
Action Delayed(int ms) {
    Action a;
    a.delayMs = ms;
    return a;
}

// A UDP port on 127.0.0.1 that nobody listens on (bound once, then closed).
uint16_t ClosedPort() {
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 in the zeroed address lets the kernel choose a free port. getsockname() then
    // overwrites the address with the chosen port, which is why it must run after bind() and
    // before close().
    socklen_t len = sizeof a;
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    close(s);
    return ntohs(a.sin_port);
}

// One simulated device on 127.0.0.1 and a CmdEther request for it.
class CmdEtherTest : public testing::Test {
  protected:
    // Port 0 asks for a free port, so the device must be started before its port can be read into
    // the parameters.
    void SetUp() override {
        ASSERT_TRUE(dev.Start("127.0.0.1", 0));
        std::snprintf(param.localIp, sizeof param.localIp, "127.0.0.1");
        std::snprintf(param.remoteIp, sizeof param.remoteIp, "127.0.0.1");
        param.remotePort = dev.Port();
    }

    // Fills a request whose pointers lead into the fixture's own vectors. The next call replaces
    // both vectors, so a record from an earlier call must not be used again after it. respLen goes
    // in as the capacity and comes back as the answer length on success. The buffer has 2000 bytes
    // whatever capacity is stated, so a test can state a small capacity without shrinking the real
    // memory.
    CmdReq Request(std::vector<uint8_t> b, int32_t capacity = kCapacity, int32_t retry = 0,
                   int32_t timeout = 200) {
        body = std::move(b);
        resp.assign(2000, kFill);
        CmdReq r{};
        r.vcid = 0x0102;
        r.cmd = body.data();
        r.cmdLen = static_cast<int32_t>(body.size());
        r.resp = resp.data();
        r.respLen = capacity;
        r.retry = retry;
        r.timeout = timeout;
        return r;
    }

    devcmd::sim::UdpDevice dev;
    EtherParam param{};
    std::vector<uint8_t> body;
    std::vector<uint8_t> resp;
};

// Each case spoils one part of a good request through its setup function. The datagram count tells
// where the exchange stopped: 0 for a request refused before sending, 1 for a capacity that proves
// too short only once the answer has arrived.
TEST_F(CmdEtherTest, EveryFailureReportsItsCodeAndMessageAndKeepsTheCapacity) {
    struct Case {
        const char* name;
        std::function<void(CmdReq&, EtherParam&, devcmd::sim::Device&)> setup;
        int code;
        std::string message;
        int datagrams;  // reaching the device; -1: not checked
    };
    // These errno values differ between platforms, so the expected messages are put together from
    // the constants instead of being written out.
    const std::string econnrefused = std::to_string(ECONNREFUSED);
    const std::string edestaddrreq = std::to_string(EDESTADDRREQ);
    const Case cases[] = {
        {"body of 3 bytes", [](CmdReq& r, EtherParam&, devcmd::sim::Device&) { r.cmdLen = 3; }, 90002,
         "Send Cmd Length (4~1440 byte), 3", 0},
        {"body of 1441 bytes", [](CmdReq& r, EtherParam&, devcmd::sim::Device&) { r.cmdLen = 1441; }, 90002,
         "Send Cmd Length (4~1440 byte), 1441", 0},
        {"negative body length", [](CmdReq& r, EtherParam&, devcmd::sim::Device&) { r.cmdLen = -7; }, 90002,
         "Send Cmd Length (4~1440 byte), -7", 0},
        {"VCID 65536", [](CmdReq& r, EtherParam&, devcmd::sim::Device&) { r.vcid = 65536; }, 90001,
         "Send VCID (0~65535), 65536", 0},
        {"VCID 0xFFFFFFFF", [](CmdReq& r, EtherParam&, devcmd::sim::Device&) { r.vcid = 0xFFFFFFFFu; }, 90001,
         "Send VCID (0~65535), -1", 0},
        {"capacity 20", [](CmdReq& r, EtherParam&, devcmd::sim::Device&) { r.respLen = 20; }, 90048,
         "Ether Read Buffer is too short, 20", 1},
        {"capacity one below the answer",
         [](CmdReq& r, EtherParam&, devcmd::sim::Device&) { r.respLen = 34; }, 90048,
         "Ether Read Buffer is too short, 34", 1},
        {"silent device", [](CmdReq&, EtherParam&, devcmd::sim::Device& d) { d.Script(Silent()); }, 90017,
         "No Response", 1},
        {"silent device, two retries",
         [](CmdReq& r, EtherParam&, devcmd::sim::Device& d) {
             // Retries come on top of the first attempt: 2 retries make 3 attempts, hence three
             // silent entries and three datagrams. The short time-out keeps the waits brief. By
             // the same count a retry of -1 leaves no attempt at all, so that case below ends in
             // "No Response" with nothing sent.
             r.retry = 2;
             r.timeout = 20;
             d.Script(Silent(), 3);
         },
         90017, "No Response", 3},
        {"retry -1", [](CmdReq& r, EtherParam&, devcmd::sim::Device&) { r.retry = -1; }, 90017, "No Response",
         0},
        {"retry INT_MIN", [](CmdReq& r, EtherParam&, devcmd::sim::Device&) { r.retry = INT_MIN; }, 90017,
         "No Response", 0},
        {"nobody at the remote port",
         [](CmdReq&, EtherParam& p, devcmd::sim::Device&) { p.remotePort = ClosedPort(); }, ECONNREFUSED,
         "Ether RX Recv Error, " + econnrefused, -1},
        {"local address that does not parse",
         [](CmdReq&, EtherParam& p, devcmd::sim::Device&) {
             // This text is a well-formed address, but its value equals INADDR_NONE, which
             // inet_addr() also returns for text it cannot parse.
             std::snprintf(p.localIp, sizeof p.localIp, "255.255.255.255");
         },
         EDESTADDRREQ, "Ether Send Error, " + edestaddrreq, 0},
        {"remote address that does not parse",
         [](CmdReq&, EtherParam& p, devcmd::sim::Device&) {
             std::snprintf(p.remoteIp, sizeof p.remoteIp, "no.such.host");
         },
         EDESTADDRREQ, "Ether Send Error, " + edestaddrreq, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        dev.ClearRecords();
        // Script entries a case did not use up would otherwise answer the next case's request.
        dev.device().ClearScript();
        // The case edits a copy of the parameters, so a spoiled address or port does not carry
        // over to the next case.
        EtherParam p = param;
        CmdReq r = Request({1, 2, 3, 4});
        c.setup(r, p, dev.device());
        // Read after the setup, since some cases change the capacity themselves: with 34 set
        // there, 34 must still be in the record after the failure.
        const int32_t capacity = r.respLen;
        EXPECT_EQ(CmdEther(&r, &p), c.code);
        EXPECT_EQ(devcmd::ErrCode, c.code);
        EXPECT_EQ(std::string(GetErr()), c.message);
        EXPECT_EQ(r.respLen, capacity) << "a failed exchange leaves the capacity";
        EXPECT_EQ(r.cmd, body.data());
        if (c.datagrams >= 0) {
            if (c.datagrams > 0) {
                EXPECT_TRUE(dev.WaitDatagrams(static_cast<size_t>(c.datagrams), 1000));
            }
            // The wait above returns once the expected number has arrived. This pause gives a
            // surplus datagram time to show up, so that the exact count below also catches one
            // resend too many, or a send where none was due.
            usleep(20'000);
            EXPECT_EQ(dev.DatagramCount(), static_cast<size_t>(c.datagrams));
        }
    }
}

TEST_F(CmdEtherTest, ACapacityOfExactlyTheAnswerIsEnough) {
    // The echo of a 4-byte body is a 5-byte answer body, a 35-byte datagram.
    CmdReq r = Request({1, 2, 3, 4}, 35);
    ASSERT_EQ(CmdEther(&r, &param), 0) << GetErr();
    EXPECT_EQ(r.respLen, 5);
    // One byte more than the reported length is compared. The buffer was filled with 0xEE, so the
    // sixth byte being 0 shows that the exchange writes a zero behind the 5-byte answer.
    EXPECT_EQ(std::vector<uint8_t>(resp.begin(), resp.begin() + 6), (std::vector<uint8_t>{0, 1, 2, 3, 4, 0}));
}

// As unsigned numbers, -1 becomes 4294967295 and INT_MIN becomes 2147483648, both far beyond the
// 120 ms delay. With no retries there is a single attempt, so success proves that this one attempt
// waited long enough.
TEST_F(CmdEtherTest, ANegativeTimeoutIsAVeryLongWaitNotNone) {
    // Compared as an unsigned number, a negative time-out waits for a reply
    // that comes long after the send.
    for (const int32_t timeout : {-1, INT_MIN}) {
        SCOPED_TRACE(timeout);
        dev.ClearRecords();
        dev.device().Script(Delayed(120));
        CmdReq r = Request({5, 6, 7, 8}, kCapacity, 0, timeout);
        EXPECT_EQ(CmdEther(&r, &param), 0) << GetErr();
        EXPECT_EQ(r.respLen, 5);
        EXPECT_EQ(dev.device().ReceivedCount(), 1u);
    }
}

TEST_F(CmdEtherTest, ASuccessClearsNothingAndItsEmptyPollsLeaveNoData) {
    // An earlier failure's text stays after a success that needed one pass.
    CmdReq bad = Request({1, 2, 3, 4});
    // Leaves 90002 and its text behind, so the 90047 found after the next success must have been
    // set during that successful exchange.
    bad.cmdLen = 2;
    ASSERT_EQ(CmdEther(&bad, &param), 90002);
    // A reply 30 ms late: the empty polls before it leave 90047 behind.
    dev.device().Script(Delayed(30));
    CmdReq r = Request({1, 2, 3, 4});
    ASSERT_EQ(CmdEther(&r, &param), 0);
    EXPECT_EQ(devcmd::ErrCode, 90047);
    EXPECT_STREQ(GetErr(), "No data in Ether Buffer");
    // A reply that reports a failure in its body is still a success.
    Action failing;
    failing.body = std::vector<uint8_t>{0x7F, 0xAA, 0xBB, 0xCC};
    dev.device().Script(failing);
    CmdReq f = Request({1, 2, 3, 4});
    // The result code speaks only for the exchange. Whether the device carried out the command is
    // in the first answer byte, which the caller has to check for itself.
    EXPECT_EQ(CmdEther(&f, &param), 0);
    EXPECT_EQ(f.respLen, 4);
    EXPECT_EQ(resp[0], 0x7F);
}

// The frames are compared whole, so the field must not influence any byte sent, and two sends of
// the same body must not differ in any other way either. The record itself must come back with the
// value unchanged.
TEST_F(CmdEtherTest, ReservedIsCarriedButChangesNothing) {
    std::vector<std::vector<uint8_t>> frames;
    for (const uint32_t reserved : {0u, 1u, 0xDEADBEEFu, 0xFFFFFFFFu}) {
        SCOPED_TRACE(reserved);
        dev.ClearRecords();
        CmdReq r = Request({9, 9, 9, 9, 9});
        r.reserved = reserved;
        ASSERT_EQ(CmdEther(&r, &param), 0) << GetErr();
        EXPECT_EQ(r.respLen, 6);
        EXPECT_EQ(r.reserved, reserved);
        ASSERT_EQ(dev.device().ReceivedCount(), 1u);
        frames.push_back(dev.device().Received()[0].frame);
    }
    for (const auto& f : frames) EXPECT_EQ(f, frames[0]);
}

TEST_F(CmdEtherTest, ACancelAfterTheReplyStillEndsIn91001) {
    // The device cancels just before it answers, so the reply arrives after
    // the cancel: the exchange ends cancelled even though it was answered.
    dev.device().SetHandler(0x0102, [](const Command&) {
        OperationCancel();
        return std::vector<uint8_t>{0, 1, 2, 3};
    });
    // Three retries are allowed, so the count of 1 below shows that the cancel ended the attempts
    // and not a lack of retries.
    CmdReq r = Request({1, 2, 3, 4}, kCapacity, 3, 500);
    EXPECT_EQ(CmdEther(&r, &param), 91001);
    EXPECT_EQ(devcmd::ErrCode, 91001);
    EXPECT_EQ(dev.device().ReceivedCount(), 1u) << "no resend after the cancel";
    // The next operation starts afresh.
    dev.device().SetHandler(0x0102, [](const Command&) { return std::vector<uint8_t>{0, 4, 5, 6}; });
    CmdReq again = Request({1, 2, 3, 4});
    EXPECT_EQ(CmdEther(&again, &param), 0) << GetErr();
}

// ---------------------------------------------------------------------------
// Relayed commands, over UDP and over a serial line.

const Relay::Address kAddr = {0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27, 0x28};

// What a relayed test needs from a transport: the device the relay is attached to, the exported
// call that reaches it, and the capacity to offer. The tests stay free of UDP and serial details
// this way.
class Carrier {
  public:
    virtual ~Carrier() = default;
    virtual bool Start() = 0;
    virtual devcmd::sim::Device& Attached() = 0;
    virtual int Remote(CmdReq* req, RemoteAddr* remote) = 0;
    virtual int32_t Capacity() const = 0;
};

class UdpCarrier final : public Carrier {
  public:
    bool Start() override {
        if (!dev_.Start("127.0.0.1", 0)) return false;
        std::snprintf(param_.remoteIp, sizeof param_.remoteIp, "127.0.0.1");
        param_.remotePort = dev_.Port();
        return true;
    }
    devcmd::sim::Device& Attached() override { return dev_.device(); }
    int Remote(CmdReq* req, RemoteAddr* remote) override { return RemoteEther(req, &param_, remote); }
    int32_t Capacity() const override { return 1472; }

  private:
    devcmd::sim::UdpDevice dev_;
    EtherParam param_{};
};

class SerialCarrier final : public Carrier {
  public:
    bool Start() override {
        if (!dev_.Start()) return false;
        param_ = testsupport::SerialParams(dev_.PortName());
        // The comparison is strict because the port field also has to hold the terminating zero: a
        // name exactly as long as the field does not fit.
        return dev_.PortName().size() < sizeof param_.port;
    }
    devcmd::sim::Device& Attached() override { return dev_.device(); }
    int Remote(CmdReq* req, RemoteAddr* remote) override { return RemoteSerial(req, &param_, remote); }
    int32_t Capacity() const override { return 2945; }

  private:
    devcmd::sim::SerialDevice dev_;
    SerialParam param_{};
};

// The command passes through two devices: the carrier's device takes the outer exchange and hands
// it to the relay, which forwards the inner frame to `remote`. Counts taken on the carrier's
// device are therefore outer exchanges, repeats included.
class RelayTest : public testing::TestWithParam<const char*> {
  protected:
    void SetUp() override {
        if (std::string(GetParam()) == "udp") {
            carrier = std::make_unique<UdpCarrier>();
        } else {
            DEVCMD_SKIP_WITHOUT_TERMIOS2();
            carrier = std::make_unique<SerialCarrier>();
        }
        ASSERT_TRUE(carrier->Start());
        relay.AttachTo(carrier->Attached());
        relay.AddRemote(kAddr, remote);
        std::memcpy(addr.addr, kAddr.data(), 8);
        // A value none of the scripted statuses uses, so a test can tell a status byte that was
        // never written from one that was.
        addr.status = 0xEE;
    }

    // Makes one relayed call with fresh buffers and leaves the outcome in req, resp and addr for
    // the test to inspect. With no retries, each outer exchange is one attempt, so the attached
    // device's count equals the number of exchanges.
    int Run(std::vector<uint8_t> b) {
        body = std::move(b);
        resp.assign(static_cast<size_t>(carrier->Capacity()) + 16, kFill);
        req = CmdReq{};
        req.vcid = 0x4321;
        req.cmd = body.data();
        req.cmdLen = static_cast<int32_t>(body.size());
        req.resp = resp.data();
        req.respLen = carrier->Capacity();
        req.retry = 0;
        req.timeout = 300;
        return carrier->Remote(&req, &addr);
    }

    std::unique_ptr<Carrier> carrier;
    Relay relay;
    devcmd::sim::Device remote;
    RemoteAddr addr{};
    CmdReq req{};
    std::vector<uint8_t> body, resp;
};

// The call makes at most five outer exchanges. After 3 busy answers the fourth exchange brings
// 0x7F, which still counts as an end to the repeats, and the answer is unwrapped. After 4 busy
// answers the fifth exchange is the last, and there only status 0 succeeds: 0x05 gives 90072. The
// status byte is stored in both outcomes.
TEST_P(RelayTest, AnOtherStatusAfterBusyAnswersEndsTheRepeatsAndIsUnwrapped) {
    struct Case {
        int busy;        // 0x12 answers before the other status
        uint8_t status;  // then this status, with the remote answer carried
        int result;      // 0: unwrapped and handed back
        const char* message;
    };
    const Case cases[] = {
        {2, 0x05, 0, nullptr},
        {3, 0x7F, 0, nullptr},
        {4, 0x05, 90072, "RemoteCmd Error, 0x05"},
        {4, 0x00, 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.busy << " busy answers, then status " << int{c.status});
        carrier->Attached().ClearReceived();
        remote.ClearReceived();
        relay.ClearScript();
        relay.ScriptAgain(c.busy);
        // The second value makes the relay forward the command in spite of the status, so there is
        // a remote answer to unwrap.
        relay.Script({c.status, true});
        const int rc = Run({1, 2, 3, 4, 5, 6});
        EXPECT_EQ(rc, c.result) << GetErr();
        EXPECT_EQ(carrier->Attached().ReceivedCount(), static_cast<size_t>(c.busy + 1));
        EXPECT_EQ(addr.status, c.status);
        if (c.result == 0) {
            EXPECT_EQ(req.respLen, 7);
            // As in the direct exchange, the byte behind the 7-byte answer must be 0 and not the
            // fill value.
            EXPECT_EQ(std::vector<uint8_t>(resp.begin(), resp.begin() + 8),
                      (std::vector<uint8_t>{0, 1, 2, 3, 4, 5, 6, 0}));
        } else {
            EXPECT_STREQ(GetErr(), c.message);
            EXPECT_EQ(req.respLen, carrier->Capacity());
        }
    }
}

TEST_P(RelayTest, RetryAndTimeOutApplyToEveryOuterExchange) {
    // A silent attached device: the outer exchange makes its own retry + 1
    // attempts, and the relay's status byte is never written.
    carrier->Attached().Script(Silent(), 3);
    body = {1, 2, 3, 4};
    resp.assign(static_cast<size_t>(carrier->Capacity()) + 16, kFill);
    // Filled by hand because Run() fixes the retries at 0. Here there are 2 retries with 40 ms
    // each, so 3 attempts, and the count of 3 also shows that an unanswered outer exchange is not
    // repeated the way a busy one is.
    req = CmdReq{0x4321, body.data(), 4, resp.data(), carrier->Capacity(), 2, 40, 0};
    EXPECT_EQ(carrier->Remote(&req, &addr), 90017);
    EXPECT_STREQ(GetErr(), "No Response");
    EXPECT_EQ(carrier->Attached().ReceivedCount(), 3u);
    EXPECT_EQ(addr.status, 0xEE);
    EXPECT_EQ(req.respLen, carrier->Capacity());
    // The attached device sees the relay's VCID and not the 0x4321 of the request, which travels
    // inside the envelope.
    for (const Command& c : carrier->Attached().Received()) EXPECT_EQ(c.vcid, 0x3001);
}

// The strings serve both as the choice made in SetUp() and as test name suffixes. A string other
// than "udp" selects the serial carrier.
INSTANTIATE_TEST_SUITE_P(Carriers, RelayTest, testing::Values("udp", "serial"),
                         [](const testing::TestParamInfo<const char*>& i) { return std::string(i.param); });

}  // namespace
