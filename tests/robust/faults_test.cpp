// The fault plan itself and how the two carriers apply it: each fault does
// what its name says on the wire, and the same seed gives the same faults.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/state.h"
#include "devcmd.h"
#include "sim/faults.h"
#include "sim/serial_device.h"
#include "sim/udp_device.h"
#include "tests/robust/carriers.h"
#include "tests/robust/robust.h"
#include "tests/support/emulation.h"

using devcmd::sim::FaultOptions;
using devcmd::sim::FaultPlan;

namespace {

// The fates of n commands and answers, as one text, to compare plans.
std::string Trace(FaultPlan& plan, int n) {
    std::string t;
    const std::vector<uint8_t> answer(40, 0x11);
    for (int i = 0; i < n; ++i) {
        const FaultPlan::CommandFate f = plan.OnCommand();
        t += std::to_string(f.copies) + (f.restartBefore ? "R" : "") + ":";
        for (const FaultPlan::Delivery& d : plan.OnAnswer(answer)) {
            t += std::to_string(d.bytes.size()) + (d.held ? "h" : "") + (d.noise ? "n" : "") + "@" +
                 std::to_string(d.delayMs);
            for (uint8_t b : d.bytes) t += static_cast<char>('a' + b % 26);
            t += ",";
        }
        t += ";";
    }
    return t;
}

FaultOptions Everything(uint64_t seed) {
    FaultOptions o;
    o.seed = seed;
    o.loseCommand = 0.1;
    o.loseAnswer = 0.1;
    o.duplicateCommand = 0.05;
    o.duplicateAnswer = 0.05;
    o.delay = 0.1;
    o.delayMinMs = 2;
    o.delayMaxMs = 9;
    o.reorder = 0.05;
    o.corrupt = 0.1;
    o.noise = 0.1;
    o.restart = 0.01;
    o.restartAt = {5, 17};
    o.loseCommandAt = {3};
    o.loseAnswerAt = {4, 6};
    return o;
}

TEST(FaultPlan, SameSeedSameFaultsOtherSeedOthers) {
    FaultPlan a(Everything(7)), b(Everything(7)), c(Everything(8));
    const std::string ta = Trace(a, 2000);
    EXPECT_EQ(ta, Trace(b, 2000));
    EXPECT_NE(ta, Trace(c, 2000));
}

TEST(FaultPlan, TurningOneFaultOnMovesNoOtherDecision) {
    FaultOptions lossOnly;
    lossOnly.seed = 3;
    lossOnly.loseCommand = 0.2;
    FaultOptions lossAndMore = lossOnly;
    lossAndMore.corrupt = 0.5;
    lossAndMore.noise = 0.5;
    FaultPlan a(lossOnly), b(lossAndMore);
    for (int i = 0; i < 5000; ++i) {
        ASSERT_EQ(a.OnCommand().copies, b.OnCommand().copies) << "command " << i + 1;
        a.OnAnswer(std::vector<uint8_t>(8));
        b.OnAnswer(std::vector<uint8_t>(8));
    }
}

TEST(FaultPlan, SharesComeOutAsAsked) {
    FaultPlan plan(Everything(11));
    const std::vector<uint8_t> answer(64, 0x42);
    int corrupted = 0;
    for (int i = 0; i < 20000; ++i) {
        plan.OnCommand();
        for (const FaultPlan::Delivery& d : plan.OnAnswer(answer)) {
            if (!d.noise && d.bytes != answer) ++corrupted;
        }
    }
    const FaultPlan::Counts c = plan.counts();
    SCOPED_TRACE(devcmd::sim::CountsText(c));
    EXPECT_EQ(c.commands, 20000u);
    EXPECT_NEAR(static_cast<double>(c.commandsLost), 2000, 200);
    EXPECT_NEAR(static_cast<double>(c.answersLost), 2000, 200);
    EXPECT_NEAR(static_cast<double>(c.noiseBursts), 2000, 200);
    EXPECT_NEAR(static_cast<double>(c.answersCorrupted), 0.9 * 2000, 200);
    // A corrupted answer always differs from the original (it may be sent twice).
    EXPECT_GE(corrupted, static_cast<int>(c.answersCorrupted));
    EXPECT_NEAR(static_cast<double>(c.restarts), 0.0, 0.0);  // Restart() is the carrier's call
}

TEST(FaultPlan, RestartAtNamesCommandNumbers) {
    FaultOptions o;
    o.restartAt = {2, 4};
    FaultPlan plan(o);
    std::vector<bool> fates;
    for (int i = 0; i < 5; ++i) fates.push_back(plan.OnCommand().restartBefore);
    EXPECT_EQ(fates, (std::vector<bool>{false, true, false, true, false}));
    int restarts = 0;
    plan.SetRestartAction([&] { ++restarts; });
    plan.Restart();
    EXPECT_EQ(restarts, 1);
    EXPECT_EQ(plan.counts().restarts, 1u);
}

TEST(FaultPlan, OptionTextRoundTripsAndBadTextIsRefused) {
    FaultPlan plan(Everything(99));
    FaultOptions parsed;
    std::string error;
    ASSERT_TRUE(devcmd::sim::ParseFaultOptions(plan.Describe(), &parsed, &error)) << error;
    EXPECT_EQ(FaultPlan(parsed).Describe(), plan.Describe());
    FaultPlan again(parsed), original(Everything(99));
    EXPECT_EQ(Trace(again, 500), Trace(original, 500));

    for (const char* bad : {"lose-command=1.5", "lose-answer=-0.1", "drop=0.1", "seed=x", "delay-ms=9-2",
                            "corrupt-bytes=0", "restart-at=0", "noise"}) {
        FaultOptions o;
        EXPECT_FALSE(devcmd::sim::ParseFaultOptions(bad, &o, &error)) << bad;
        EXPECT_FALSE(error.empty());
    }
    FaultOptions o;
    ASSERT_TRUE(devcmd::sim::ParseFaultOptions("seed=5,delay=0.5,delay-ms=3,restart-at=7+9", &o, &error));
    EXPECT_EQ(o.seed, 5u);
    EXPECT_EQ(o.delayMinMs, 3);
    EXPECT_EQ(o.delayMaxMs, 3);
    EXPECT_EQ(o.restartAt, (std::vector<uint64_t>{7, 9}));
}

// The carriers: a lost command and a lost answer look the same to the
// host (no answer), but only after a lost answer has the device acted.
class CarrierFaults : public robust::TwoCarriers {
  protected:
    // Declared right after a test's plan, it takes the plan off the devices
    // before the plan goes.
    struct PlanOff {
        CarrierFaults* f;
        ~PlanOff() {
            f->udp.SetFaults(nullptr);
            f->serial.SetFaults(nullptr);
        }
    };
    CmdReq Req(int retry, int timeout) {
        resp.assign(3000, 0);
        CmdReq r{};
        r.vcid = 0x1234;
        r.cmd = body.data();
        r.cmdLen = static_cast<int32_t>(body.size());
        r.resp = resp.data();
        r.respLen = static_cast<int32_t>(resp.size());
        r.retry = retry;
        r.timeout = timeout;
        return r;
    }

    std::vector<uint8_t> body{0x01, 0x02, 0x03, 0x04};
    std::vector<uint8_t> resp;
};

TEST_F(CarrierFaults, LostCommandsNeverReachTheDevice) {
    DEVCMD_SKIP_WITHOUT_TERMIOS2();
    FaultOptions o;
    o.loseCommand = 1;
    FaultPlan plan(o);
    const PlanOff planOff{this};
    udp.SetFaults(&plan);
    serial.SetFaults(&plan);
    CmdReq r = Req(2, 30);
    EXPECT_EQ(CmdEther(&r, &ether), 90017);
    EXPECT_EQ(udp.DatagramCount(), 3u);
    EXPECT_EQ(udp.device().ReceivedCount(), 0u);
    r = Req(2, 30);
    EXPECT_EQ(CmdSerial(&r, &port), 90017);
    EXPECT_EQ(serial.Packets().size(), 3u);
    EXPECT_EQ(serial.device().ReceivedCount(), 0u);
}

TEST_F(CarrierFaults, LostAnswersFollowCommandsTheDeviceActedOn) {
    DEVCMD_SKIP_WITHOUT_TERMIOS2();
    FaultOptions o;
    o.loseAnswer = 1;
    FaultPlan plan(o);
    const PlanOff planOff{this};
    udp.SetFaults(&plan);
    serial.SetFaults(&plan);
    CmdReq r = Req(2, 30);
    EXPECT_EQ(CmdEther(&r, &ether), 90017);
    EXPECT_EQ(udp.device().ReceivedCount(), 3u);
    r = Req(2, 30);
    EXPECT_EQ(CmdSerial(&r, &port), 90017);
    EXPECT_EQ(serial.device().ReceivedCount(), 3u);
    EXPECT_EQ(plan.counts().answersLost, 6u);
}

TEST_F(CarrierFaults, DuplicatedCommandsAreActedOnTwice) {
    DEVCMD_SKIP_WITHOUT_TERMIOS2();
    FaultOptions o;
    o.duplicateCommand = 1;
    FaultPlan plan(o);
    const PlanOff planOff{this};
    udp.SetFaults(&plan);
    serial.SetFaults(&plan);
    CmdReq r = Req(0, 200);
    EXPECT_EQ(CmdEther(&r, &ether), 0);
    EXPECT_TRUE(udp.WaitAnswers(2, 2000));
    EXPECT_EQ(udp.device().ReceivedCount(), 2u);
    r = Req(0, 200);
    EXPECT_EQ(CmdSerial(&r, &port), 0);
    // The copy is acted on after the first answer went out, so it may come
    // in just after the exchange has returned (slowly so under valgrind).
    EXPECT_TRUE(serial.device().WaitReceived(2, 2000));
    EXPECT_EQ(serial.device().ReceivedCount(), 2u);
}

TEST_F(CarrierFaults, RestartRunsTheDevicesRestartAction) {
    FaultOptions o;
    o.restartAt = {2};
    FaultPlan plan(o);
    const PlanOff planOff{this};
    int restarts = 0;
    plan.SetRestartAction([&] { ++restarts; });
    udp.SetFaults(&plan);
    for (int i = 0; i < 3; ++i) {
        CmdReq r = Req(0, 200);
        EXPECT_EQ(CmdEther(&r, &ether), 0);
    }
    EXPECT_EQ(restarts, 1);
}

TEST_F(CarrierFaults, NoiseOnTheSerialLineCostsAnAttemptAndNothingMore) {
    DEVCMD_SKIP_WITHOUT_TERMIOS2();
    // Half the answers have noise ahead of them (glued to the packet, or
    // ending in a stray terminator): with a few retries every call gets
    // through with the right answer.
    FaultOptions half;
    half.seed = 22;
    half.noise = 0.5;
    FaultPlan plan(half);
    const PlanOff planOff{this};
    serial.SetFaults(&plan);
    for (int i = 0; i < 10; ++i) {
        CmdReq r = Req(6, 40);
        ASSERT_EQ(CmdSerial(&r, &port), 0) << GetErr() << " " << devcmd::sim::CountsText(plan.counts());
        ASSERT_EQ(r.respLen, 5);
    }
}

}  // namespace
