// The UDP engine in plain mode against simulated devices on 127.0.0.1.
// (Parallel mode changes the host's neighbour table, so its tests run in the
// many-device rig only: parallel_test.cpp.)
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/state.h"
#include "devcmd.h"
#include "protocol/exchange.h"
#include "sim/udp_device.h"
#include "tests/support/actions.h"
#include "tests/support/descriptors.h"
#include "tests/support/library_state.h"

using namespace devcmd;
using sim::Action;
using sim::BadThenGood;
using sim::Delayed;
using sim::Duplicate;
using sim::Silent;
using sim::WithBody;

namespace {

using testsupport::OpenDescriptorCount;

int64_t MsSince(int64_t startNs) {
    return MonoElapsedMs(startNs);
}

// One device on 127.0.0.1 and the parameters that reach it. Every test
// checks at its end that no call left a socket open.
class Engine : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(dev.Start("127.0.0.1", 0));
        std::strcpy(param.localIp, "127.0.0.1");
        param.localPort = 0;
        std::strcpy(param.remoteIp, "127.0.0.1");
        param.remotePort = dev.Port();
        fdsBefore = OpenDescriptorCount();
        testsupport::ResetLibraryState();
    }
    void TearDown() override {
        EXPECT_EQ(OpenDescriptorCount(), fdsBefore) << "a socket was left open";
        ArmContinue();
    }

    // A CmdReq with a 4..1440-byte body and a response buffer of `capacity`.
    CmdReq Req(std::vector<uint8_t> body, int32_t capacity = 1472, int retry = 0, int timeout = 200) {
        cmdBody = std::move(body);
        resp.assign(2000, 0xEE);
        CmdReq r{};
        r.vcid = 0x1234;
        r.cmd = cmdBody.data();
        r.cmdLen = static_cast<int32_t>(cmdBody.size());
        r.resp = resp.data();
        r.respLen = capacity;
        r.retry = retry;
        r.timeout = timeout;
        return r;
    }

    sim::UdpDevice dev;
    EtherParam param{};
    std::vector<uint8_t> cmdBody;
    std::vector<uint8_t> resp;
    int fdsBefore = 0;
};

// n targets of one plain exchange, all reaching the test's device.
struct Targets {
    explicit Targets(int n, int32_t capacity = 1472)
        : bufs(static_cast<size_t>(n), std::vector<uint8_t>(2000, 0xEE)),
          lens(static_cast<size_t>(n), capacity),
          results(static_cast<size_t>(n), 0) {
        for (auto& b : bufs) resp.push_back(b.data());
        req.vcid = 0x77;
        req.cmd = body;
        req.cmdLen = sizeof body;
        req.respList = resp.data();
        req.respLenList = lens.data();
        req.retry = 0;
        req.timeout = 300;
        req.count = n;
        req.macList = nullptr;
        req.resultList = results.data();
    }
    uint8_t body[4] = {9, 8, 7, 6};
    std::vector<std::vector<uint8_t>> bufs;
    std::vector<unsigned char*> resp;
    std::vector<int32_t> lens;
    std::vector<int32_t> results;
    ParaCmdReq req{};
};

}  // namespace

TEST_F(Engine, CmdEtherExchangesOneCommand) {
    const uint32_t id = 0xA1B2C3D4;
    AccessIdSetup(&id);
    CmdReq r = Req({1, 2, 3, 4, 5});
    ASSERT_EQ(CmdEther(&r, &param), 0) << GetErr();
    EXPECT_EQ(r.respLen, 6);
    EXPECT_EQ(std::vector<uint8_t>(resp.begin(), resp.begin() + 7),
              (std::vector<uint8_t>{0, 1, 2, 3, 4, 5, 0}))
        << "status 0, the echoed body, then a zero byte";
    ASSERT_EQ(dev.device().ReceivedCount(), 1u);
    const sim::Command c = dev.device().Received()[0];
    EXPECT_EQ(c.vcid, 0x1234);
    EXPECT_EQ(c.accessId, id);
    EXPECT_EQ(c.body, cmdBody);
    const auto d = dev.Datagrams()[0];
    EXPECT_EQ(d.fromIp, "127.0.0.1");
    EXPECT_EQ(d.toIp, "127.0.0.1");
    EXPECT_EQ(d.size, 35u);
}

// A device told to keep no records answers exactly as before; only `note`
// sees the commands, and the records stay empty.
TEST_F(Engine, ADeviceWithoutRecordsAnswersTheSameAndOnlyNotes) {
    std::vector<uint32_t> noted;  // the device thread notes; read once the call returned
    std::mutex mu;
    dev.KeepRecords(false);
    dev.device().KeepRecords(false, [&](const sim::Command& c) {
        std::lock_guard lock(mu);
        noted.push_back(c.accessId);
    });
    const uint32_t id = 0x0BADF00D;
    AccessIdSetup(&id);
    for (int i = 0; i < 3; ++i) {
        CmdReq r = Req({1, 2, 3, 4, 5});
        ASSERT_EQ(CmdEther(&r, &param), 0) << GetErr();
        EXPECT_EQ(std::vector<uint8_t>(resp.begin(), resp.begin() + 6),
                  (std::vector<uint8_t>{0, 1, 2, 3, 4, 5}));
    }
    ASSERT_TRUE(dev.WaitAnswers(3, 2000));
    EXPECT_EQ(dev.DatagramCount(), 0u);
    EXPECT_EQ(dev.device().ReceivedCount(), 0u);
    std::lock_guard lock(mu);
    EXPECT_EQ(noted, (std::vector<uint32_t>{id, id, id}));
}

TEST_F(Engine, AReplyReportingAFailureIsStillASuccessOfTheExchange) {
    dev.device().Script(WithBody({0x33, 1, 2, 3}));
    CmdReq r = Req({1, 2, 3, 4});
    EXPECT_EQ(CmdEther(&r, &param), 0);
    EXPECT_EQ(r.respLen, 4);
    EXPECT_EQ(resp[0], 0x33);
}

TEST_F(Engine, UnansweredAttemptsAreResentWithTheSameBytes) {
    dev.device().Script(Silent(), 2);
    CmdReq r = Req({1, 2, 3, 4}, 1472, /*retry=*/2, /*timeout=*/20);
    EXPECT_EQ(CmdEther(&r, &param), 0) << GetErr();
    const auto got = dev.device().Received();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].frame, got[1].frame);
    EXPECT_EQ(got[0].frame, got[2].frame);
    std::set<uint16_t> ports;
    for (const auto& d : dev.Datagrams()) ports.insert(d.fromPort);
    EXPECT_EQ(ports.size(), 1u) << "every attempt goes out on the target's one socket";
}

TEST_F(Engine, AttemptsRunOutWithNoResponse) {
    struct Case {
        int retry;
        int timeout;
        size_t sends;
    };
    // retry -1 makes no attempt at all; timeout 0 still gives each attempt
    // one receive pass.
    for (const Case c : {Case{1, 20, 2}, Case{0, 0, 1}, Case{3, 0, 4}, Case{-1, 20, 0}}) {
        SCOPED_TRACE(testing::Message() << "retry " << c.retry << " timeout " << c.timeout);
        dev.ClearRecords();
        dev.device().ClearScript();
        dev.device().Script(Silent(), 10);
        CmdReq r = Req({1, 2, 3, 4}, 1472, c.retry, c.timeout);
        const int64_t start = MonoNowNs();
        EXPECT_EQ(CmdEther(&r, &param), 90017);
        EXPECT_LT(MsSince(start), 2000);
        EXPECT_EQ(ErrCode, 90017);
        EXPECT_STREQ(GetErr(), "No Response");
        EXPECT_EQ(r.respLen, 1472) << "the capacity stays when nothing answered";
        if (c.sends > 0) {
            EXPECT_TRUE(dev.device().WaitReceived(c.sends, 1000));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(dev.device().ReceivedCount(), c.sends);
    }
}

// With timeout 0 an attempt makes its one receive pass right after the send
// and waits no further, however soon the answer comes: that answer is only
// taken by the next attempt's pass. Each call races the device's thread (an
// answer already there at the pass is taken, as it should be, and a loaded
// machine can let the device win), so the test reads many calls: looking for
// the answer before the pass would have every single-attempt call answered.
TEST_F(Engine, TimeoutZeroLeavesAPromptAnswerToTheNextAttempt) {
    constexpr int kCalls = 20;
    int unanswered = 0;
    int takenBySecond = 0;
    for (int i = 0; i < kCalls; ++i) {
        CmdReq once = Req({1, 2, 3, 4}, 1472, /*retry=*/0, /*timeout=*/0);
        if (CmdEther(&once, &param) == 90017) ++unanswered;
        CmdReq twice = Req({1, 2, 3, 4}, 1472, /*retry=*/1, /*timeout=*/0);
        if (CmdEther(&twice, &param) == 0) ++takenBySecond;
        // The device's answers to the attempts no call took are let land
        // before the next call's socket is opened.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // A quarter: on a machine loaded with other builds the device's thread
    // wins more races, and the fault answers every single attempt.
    EXPECT_GE(unanswered, kCalls / 4) << "single attempts answered: " << kCalls - unanswered;
    EXPECT_GE(takenBySecond, kCalls / 4) << "the second attempt's pass takes the first one's answer";
}

TEST_F(Engine, EachAttemptWaitsItsTimeOut) {
    dev.device().Script(Silent(), 2);
    CmdReq r = Req({1, 2, 3, 4}, 1472, /*retry=*/1, /*timeout=*/60);
    const int64_t start = MonoNowNs();
    EXPECT_EQ(CmdEther(&r, &param), 90017);
    const int64_t took = MsSince(start);
    EXPECT_GE(took, 120);
    EXPECT_LT(took, 2000);
}

TEST_F(Engine, ALateReplyToAnEarlierAttemptIsTaken) {
    // Attempts of 40 ms; the first command's answer comes after 60 ms, in
    // the middle of the second attempt.
    dev.device().Script(Delayed(60));
    dev.device().Script(Silent(), 3);
    CmdReq r = Req({1, 2, 3, 4}, 1472, /*retry=*/3, /*timeout=*/40);
    EXPECT_EQ(CmdEther(&r, &param), 0) << GetErr();
    EXPECT_EQ(r.respLen, 5);
    EXPECT_EQ(dev.device().ReceivedCount(), 2u) << "answered during the second attempt";
}

TEST_F(Engine, BrokenFramesAreDroppedAndAGoodOneAfterThemIsTaken) {
    dev.device().Script(BadThenGood());
    CmdReq r = Req({1, 2, 3, 4}, 1472, 0, 500);
    EXPECT_EQ(CmdEther(&r, &param), 0) << GetErr();
    EXPECT_EQ(r.respLen, 5);
    EXPECT_TRUE(dev.WaitAnswers(2, 1000));
    EXPECT_EQ(dev.AnswersSent(), 2u);

    for (Action::Kind bad : {Action::Kind::kBadMarker, Action::Kind::kBadDataBodyLength}) {
        dev.device().Script(sim::Kind(bad), 2);
        CmdReq again = Req({1, 2, 3, 4}, 1472, /*retry=*/1, /*timeout=*/30);
        EXPECT_EQ(CmdEther(&again, &param), 90017) << "broken frames never answer the command";
    }
}

TEST_F(Engine, AnOversizedReplyFailsTheTargetAtOnceWithoutResending) {
    dev.device().Script(sim::Kind(Action::Kind::kOversize), 4);
    CmdReq r = Req({1, 2, 3, 4}, 1472, /*retry=*/3, /*timeout=*/200);
    const int64_t start = MonoNowNs();
    EXPECT_EQ(CmdEther(&r, &param), 90048);
    EXPECT_LT(MsSince(start), 150) << "a failed target is settled, not waited for";
    EXPECT_STREQ(GetErr(), "Ether Read Buffer is too short, 1472");
    EXPECT_EQ(r.respLen, 1472);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(dev.device().ReceivedCount(), 1u);
}

TEST_F(Engine, AReplyLongerThanTheCallersBufferFailsWith90048) {
    CmdReq r = Req({1, 2, 3, 4}, /*capacity=*/20);
    EXPECT_EQ(CmdEther(&r, &param), 90048);
    EXPECT_STREQ(GetErr(), "Ether Read Buffer is too short, 20");
    EXPECT_EQ(r.respLen, 20);
}

TEST_F(Engine, ADuplicateReplyChangesNothing) {
    dev.device().Script(Duplicate());
    CmdReq r = Req({1, 2, 3, 4});
    EXPECT_EQ(CmdEther(&r, &param), 0);
    EXPECT_EQ(r.respLen, 5);
    EXPECT_EQ(dev.device().ReceivedCount(), 1u);
    EXPECT_TRUE(dev.WaitAnswers(2, 1000));
    EXPECT_EQ(dev.AnswersSent(), 2u);
}

TEST_F(Engine, EarlyRefusalsFillEveryResultSlot) {
    struct Case {
        int32_t cmdLen;
        uint32_t vcid;
        int code;
        const char* message;
    };
    for (const Case c : {Case{3, 1, 90002, "Send Cmd Length (4~1440 byte), 3"},
                         Case{1441, 1, 90002, "Send Cmd Length (4~1440 byte), 1441"},
                         Case{4, 65536, 90001, "Send VCID (0~65535), 65536"}}) {
        SCOPED_TRACE(c.message);
        Targets t(3);
        std::vector<uint8_t> body(1441, 1);
        t.req.cmd = body.data();
        t.req.cmdLen = c.cmdLen;
        t.req.vcid = c.vcid;
        t.results = {0, 5, 0};
        EXPECT_EQ(EtherCmdExec(&t.req, &param, EtherMode::kPlain), c.code);
        EXPECT_EQ(t.results, (std::vector<int32_t>{c.code, c.code, c.code}));
        EXPECT_EQ(ErrCode, c.code);
        EXPECT_STREQ(GetErr(), c.message);
    }
    EXPECT_EQ(dev.DatagramCount(), 0u);
}

TEST_F(Engine, EveryTargetGetsASocketOfItsOwnAndItsOwnReply) {
    for (const char* local : {"127.0.0.1", ""}) {
        SCOPED_TRACE(local);
        std::strcpy(param.localIp, local);
        dev.ClearRecords();
        Targets t(4);
        EXPECT_EQ(EtherCmdExec(&t.req, &param, EtherMode::kPlain), 0) << GetErr();
        EXPECT_EQ(t.results, (std::vector<int32_t>{0, 0, 0, 0}));
        std::set<uint16_t> ports;
        for (const auto& d : dev.Datagrams()) ports.insert(d.fromPort);
        EXPECT_EQ(ports.size(), 4u);
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(t.lens[static_cast<size_t>(i)], 5);
            EXPECT_EQ(t.bufs[static_cast<size_t>(i)][1], 9);
        }
    }
}

TEST_F(Engine, ExcludedTargetsAreLeftAloneAndMakeTheResultNonZero) {
    Targets t(3);
    t.results = {0, 77, 0};
    t.lens[1] = 123;
    const int r = EtherCmdExec(&t.req, &param, EtherMode::kPlain);
    EXPECT_EQ(t.results, (std::vector<int32_t>{0, 77, 0}));
    EXPECT_EQ(t.lens[1], 123) << "only answered targets get a length";
    EXPECT_EQ(r, ErrCode) << "plain mode returns the code left by the last failing step";
    EXPECT_NE(r, 0);
    EXPECT_EQ(dev.device().ReceivedCount(), 2u);

    // Nobody takes part: nothing is sent and the slots keep their values.
    dev.ClearRecords();
    Targets none(2);
    none.results = {4, 5};
    SetErr(555, "earlier");
    EXPECT_EQ(EtherCmdExec(&none.req, &param, EtherMode::kPlain), 555);
    EXPECT_EQ(none.results, (std::vector<int32_t>{4, 5}));
    Targets zero(0);
    EXPECT_EQ(EtherCmdExec(&zero.req, &param, EtherMode::kPlain), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(dev.DatagramCount(), 0u);
}

TEST_F(Engine, EachValidReplyRestartsTheWait) {
    // Replies 45 ms apart with a 70 ms time-out: the last one comes 90 ms
    // after the send, and is still taken.
    dev.device().Script(Action{});
    dev.device().Script(Delayed(45));
    dev.device().Script(Delayed(90));
    Targets t(3);
    t.req.timeout = 70;
    EXPECT_EQ(EtherCmdExec(&t.req, &param, EtherMode::kPlain), 0) << GetErr();
    EXPECT_EQ(t.results, (std::vector<int32_t>{0, 0, 0}));
}

TEST_F(Engine, ACancelEndsTheWaitWithinAboutAPass) {
    dev.device().Script(Silent());
    CmdReq r = Req({1, 2, 3, 4}, 1472, /*retry=*/5, /*timeout=*/-1);  // -1: about 49 days
    std::thread canceller([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        OperationCancel();
    });
    const int64_t start = MonoNowNs();
    const int result = CmdEther(&r, &param);
    canceller.join();
    EXPECT_EQ(result, 91001);
    EXPECT_LT(MsSince(start), 1000);
    EXPECT_EQ(ErrCode, 91001);
    EXPECT_STREQ(GetErr(), "No data in Ether Buffer") << "a cancel stores only the code";
    EXPECT_EQ(dev.device().ReceivedCount(), 1u);
}

TEST_F(Engine, ACancelAfterTheLastReplyStillTurnsEverySlotInto91001) {
    // The device asks for the cancel just before it answers, so every reply
    // arrives after it.
    dev.device().SetHandler(0x77, [](const sim::Command&) {
        OperationCancel();
        return std::vector<uint8_t>{0, 1, 2, 3};
    });
    Targets t(3);
    t.results = {0, 7, 0};
    EXPECT_EQ(EtherCmdExec(&t.req, &param, EtherMode::kPlain), 91001);
    EXPECT_EQ(t.results, (std::vector<int32_t>{91001, 91001, 91001}));
    EXPECT_EQ(ErrCode, 91001);
}

TEST_F(Engine, ALocalAddressTheHostLacksFailsTheSend) {
    // The bind fails, so the socket has no peer and its send is refused by
    // the platform; no datagram leaves.
    std::strcpy(param.localIp, "203.0.113.55");
    CmdReq r = Req({1, 2, 3, 4});
    EXPECT_EQ(CmdEther(&r, &param), EDESTADDRREQ);
    EXPECT_EQ(std::string(GetErr()), "Ether Send Error, " + std::to_string(EDESTADDRREQ));
}

TEST_F(Engine, ASocketThatCannotBeOpenedFailsItsSendAndItsClose) {
    rlimit old{};
    getrlimit(RLIMIT_NOFILE, &old);
    rlimit tight = old;
    // The lowest free descriptor number: every one below it is in use, so a
    // limit there leaves no descriptor for a new socket.
    const int lowestFree = dup(0);
    close(lowestFree);
    tight.rlim_cur = static_cast<rlim_t>(lowestFree);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    Targets t(1);
    const int r = EtherCmdExec(&t.req, &param, EtherMode::kPlain);
    setrlimit(RLIMIT_NOFILE, &old);
    EXPECT_EQ(t.results[0], 90043) << "the send on the -1 handle";
    EXPECT_EQ(r, 90042) << "then the close of the -1 handle fails";
    EXPECT_EQ(std::string(GetErr()), "Close Ether Socket opened yet, " + std::to_string(EBADF));
}

TEST_F(Engine, MoreTargetsThanTheStackTablesHoldAreServed) {
    // 2100 targets, of which three take part: the ones past the 2048 entries
    // of the stack tables must be served like any other.
    const int n = 2100;
    Targets t(n);
    std::fill(t.results.begin(), t.results.end(), 9);
    for (int i : {0, 2050, 2099}) t.results[static_cast<size_t>(i)] = 0;
    EtherCmdExec(&t.req, &param, EtherMode::kPlain);
    for (int i : {0, 2050, 2099}) {
        EXPECT_EQ(t.results[static_cast<size_t>(i)], 0) << i;
        EXPECT_EQ(t.lens[static_cast<size_t>(i)], 5) << i;
    }
    EXPECT_EQ(std::count(t.results.begin(), t.results.end(), 9), n - 3);
    EXPECT_EQ(dev.device().ReceivedCount(), 3u);
}

TEST_F(Engine, SockStartedChangesNothingVisibleOnLinux) {
    SockStarted = 1;
    CmdReq r = Req({1, 2, 3, 4});
    EXPECT_EQ(CmdEther(&r, &param), 0);
    SockStarted = 0;
}

// The wait between receive passes ends as soon as a reply is readable: a
// fixed 1 ms sleep would put every exchange at 1 ms or more. The bound is on
// the fastest of many exchanges, so a loaded machine does not make it fail.
TEST_F(Engine, AReplyIsTakenAsSoonAsItIsReadable) {
    std::vector<int64_t> us;
    for (int i = 0; i < 30; ++i) {
        CmdReq r = Req({1, 2, 3, 4}, 1472, 0, 1000);
        const int64_t start = MonoNowNs();
        ASSERT_EQ(CmdEther(&r, &param), 0);
        us.push_back((MonoNowNs() - start) / 1000);
    }
    std::sort(us.begin(), us.end());
    std::printf("CmdEther round trip on 127.0.0.1: min %lld us, median %lld us, max %lld us\n",
                static_cast<long long>(us.front()), static_cast<long long>(us[us.size() / 2]),
                static_cast<long long>(us.back()));
    EXPECT_LT(us.front(), 900);
}
