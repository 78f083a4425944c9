// Stale answers: an answer to an earlier command that arrives while a later
// one waits. The frame carries the VCID and the Access ID but no sequence
// number, the library compares neither with its request, and a firmware
// chunk's answer is one status byte, so nothing in the bytes tells a stale
// answer from a fresh one. What tells them apart is the carrier:
//
//  - UDP: every exchange opens its own socket, bound to a port of its own
//    and connected to the device, and closes it at the end. An answer to an
//    earlier exchange goes to that exchange's closed port and is dropped by
//    the kernel; it never reaches a later exchange (unless the kernel hands
//    the later socket the very same ephemeral port, a chance of about one
//    in the size of the ephemeral range). A fixed local port is the same
//    port for every exchange: what arrives before the later request went is
//    dropped, what arrives after it is taken (tests/hostile).
//  - Serial: the port is opened afresh for each exchange and the input
//    queued before the open is discarded, so an answer that arrives while no
//    exchange runs is gone. An answer that arrives after the next exchange
//    has opened the port is taken for that exchange's answer: the line gives
//    nothing to tell them apart.
//  - Within one exchange, an answer to an earlier attempt is an answer to the
//    same command, resent unchanged; taking it is right (the device acted on
//    the command).
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "core/state.h"
#include "devcmd.h"
#include "sim/device.h"
#include "sim/faults.h"
#include "sim/serial_device.h"
#include "sim/udp_device.h"
#include "tests/robust/carriers.h"
#include "tests/robust/robust.h"
#include "tests/support/emulation.h"

using devcmd::sim::Action;

namespace {

Action Delayed(int ms) {
    Action a;
    a.delayMs = ms;
    return a;
}

class Stale : public robust::TwoCarriers {
  protected:
    // One call with body {tag, 1, 2, 3}; the device echoes status 0 and the
    // body, so the answer names the command it belongs to.
    int Call(bool overSerial, uint8_t tag, int retry, int timeout) {
        body = {tag, 1, 2, 3};
        resp.assign(3000, 0);
        req = CmdReq{};
        req.vcid = 0x1234;
        req.cmd = body.data();
        req.cmdLen = 4;
        req.resp = resp.data();
        req.respLen = 3000;
        req.retry = retry;
        req.timeout = timeout;
        return overSerial ? CmdSerial(&req, &port) : CmdEther(&req, &ether);
    }
    // The command whose answer the last call took.
    int AnsweredTag() const { return req.respLen == 5 ? resp[1] : -1; }

    std::vector<uint8_t> body, resp;
    CmdReq req{};
};

TEST_F(Stale, UdpAnswerToAnEarlierCallNeverReachesTheNext) {
    // Call 1's answer comes 150 ms late, long after call 1 gave up and while
    // call 2 waits for its own, slower answer.
    udp.device().Script(Delayed(150));
    udp.device().Script(Delayed(250));
    EXPECT_EQ(Call(false, 0x01, 0, 40), 90017);
    EXPECT_EQ(Call(false, 0x02, 0, 1000), 0) << GetErr();
    EXPECT_EQ(AnsweredTag(), 0x02);
    EXPECT_TRUE(udp.WaitAnswers(2, 2000));
}

TEST_F(Stale, UdpOldAnswersHeldPastTheirCallAreDropped) {
    // Every answer held back until the next command: within a call the retry
    // releases the first attempt's answer (the right one); the retry's own
    // answer then goes out with the next call's first command, to the
    // previous call's closed port.
    devcmd::sim::FaultOptions o;
    o.reorder = 1;
    devcmd::sim::FaultPlan plan(o);
    udp.SetFaults(&plan);
    for (int i = 0; i < 30; ++i) {
        ASSERT_EQ(Call(false, static_cast<uint8_t>(i), 1, 40), 0) << GetErr();
        ASSERT_EQ(AnsweredTag(), i) << "call " << i << " took another call's answer";
    }
    udp.SetFaults(nullptr);
}

TEST_F(Stale, SerialAnswerArrivingWhileThePortIsClosedIsDiscarded) {
    DEVCMD_SKIP_WITHOUT_TERMIOS2();
    serial.device().Script(Delayed(100));
    EXPECT_EQ(Call(true, 0x01, 0, 40), 90017);
    // The late answer reaches the line while no call holds the port.
    ASSERT_TRUE(serial.WaitHostQueued(5, 2000));
    EXPECT_EQ(Call(true, 0x02, 0, 200), 0) << GetErr();
    EXPECT_EQ(AnsweredTag(), 0x02);
}

TEST_F(Stale, SerialCannotTellALateAnswerArrivingDuringTheNextCall) {
    DEVCMD_SKIP_WITHOUT_TERMIOS2();
    // Call 1 gives up after 40 ms; its answer comes at 100 ms, while call 2
    // waits. A serial packet carries nothing that tells it from call 2's
    // answer, so call 2 takes it. (The firmware uploads meet this only when
    // a device answers later than the attempt's window; a chunk skipped that
    // way shows at the next chunk, whose SeqNum the device then refuses.)
    serial.device().Script(Delayed(100));
    EXPECT_EQ(Call(true, 0x01, 0, 40), 90017);
    EXPECT_EQ(Call(true, 0x02, 0, 400), 0) << GetErr();
    EXPECT_EQ(AnsweredTag(), 0x01);
}

TEST_F(Stale, WithinOneCallTheFirstAttemptsAnswerIsTheRightOne) {
    DEVCMD_SKIP_WITHOUT_TERMIOS2();
    for (bool overSerial : {false, true}) {
        SCOPED_TRACE(overSerial ? "serial" : "udp");
        // The first attempt's answer comes after the retry went out: it
        // answers the same command and is taken.
        (overSerial ? serial.device() : udp.device()).Script(Delayed(70));
        EXPECT_EQ(Call(overSerial, 0x07, 3, 40), 0) << GetErr();
        EXPECT_EQ(AnsweredTag(), 0x07);
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
    }
}

}  // namespace
