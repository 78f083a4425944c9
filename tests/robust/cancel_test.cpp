// Cancels from another thread, at many points of every command operation:
// the operation returns 91001 promptly, and leaves no socket or port open
// and SockStarted at 0.
#include <gtest/gtest.h>

#include <thread>

#include "core/state.h"
#include "devcmd.h"
#include "tests/robust/ops.h"
#include "tests/robust/robust.h"

using robust::Way;

namespace {

// A cancel is seen within one poll: about 1 ms over UDP, 10 ms over serial.
// The bound is wide for loaded machines and sanitizers; a missed cancel
// would run into the seconds of the time-outs used here.
constexpr int64_t kPromptMs = 500;

class Cancel : public robust::Devices {};

// Where the cancel lands: after the device got the n-th command of the call,
// plus a little more. The device stays silent, so every attempt waits out
// its time-out and the call is inside an attempt's wait (or just between
// attempts) when the cancel comes.
struct Point {
    size_t afterCommands;
    int extraMs;
};
const Point kPoints[] = {{1, 0}, {1, 3}, {1, 25}, {2, 0}, {2, 11}, {3, 1}, {4, 0}};

TEST_F(Cancel, WhileWaitingForAnAnswerAtEveryAttempt) {
    for (Way way : robust::kAllWays) {
        for (const Point& p : kPoints) {
            SCOPED_TRACE(std::string(robust::CommandName(way)) + " after command " +
                         std::to_string(p.afterCommands) + " +" + std::to_string(p.extraMs) + " ms");
            Reset();
            // A relay answers at once; the remote device behind it stays
            // silent, and so the relay answers "remote silent" only after
            // the time-out: make the attached device itself silent instead.
            Attached(way).Script(robust::Silent(), 100);
            const int fds = robust::OpenDescriptorCount();
            devcmd::sim::Device& dev = Attached(way);
            robust::Canceller cancel([&dev, p, seen = robust::Clock::time_point{}]() mutable {
                if (dev.ReceivedCount() < p.afterCommands) return false;
                if (seen == robust::Clock::time_point{}) seen = robust::Clock::now();
                return robust::MsSince(seen) >= p.extraMs;
            });
            const int rc = Run(way, 20, 60);
            const int64_t late = cancel.MsSinceCancel();
            cancel.Join();
            ASSERT_TRUE(cancel.Fired());
            EXPECT_EQ(rc, 91001) << GetErr();
            EXPECT_EQ(devcmd::ErrCode, 91001);
            EXPECT_LT(late, kPromptMs);
            EXPECT_EQ(robust::OpenDescriptorCount(), fds) << robust::OpenDescriptorList();
            EXPECT_EQ(devcmd::SockStarted, 0);
            EXPECT_EQ(req.respLen, 3000) << "a cancelled call keeps the capacity";
        }
    }
}

// Relayed commands that the attached device asks to repeat (status 0x12):
// the relay sets the cancel flag again before each attempt, so a cancel
// counts while an attempt's exchange runs. Here the third attempt hangs.
TEST_F(Cancel, RelayedCommandBetweenRepeats) {
    for (Way way : {Way::kUdpRelay, Way::kSerialRelay}) {
        SCOPED_TRACE(robust::CommandName(way));
        Reset();
        relay.ScriptAgain(2);
        devcmd::sim::Action answer;
        Attached(way).Script(answer, 2);
        Attached(way).Script(robust::Silent(), 100);
        const int fds = robust::OpenDescriptorCount();
        devcmd::sim::Device& dev = Attached(way);
        robust::Canceller cancel([&] { return dev.ReceivedCount() >= 3; });
        const int rc = Run(way, 20, 60);
        const int64_t late = cancel.MsSinceCancel();
        cancel.Join();
        EXPECT_EQ(rc, 91001) << GetErr();
        EXPECT_LT(late, kPromptMs);
        EXPECT_EQ(remoteAddr.status, 0x12) << "the status of the last completed exchange";
        EXPECT_EQ(robust::OpenDescriptorCount(), fds) << robust::OpenDescriptorList();
    }
}

// A cancel made while nothing runs does not reach the next operation, and
// an operation after a cancelled one runs normally.
TEST_F(Cancel, DoesNotOutliveItsOperation) {
    for (Way way : robust::kAllWays) {
        SCOPED_TRACE(robust::CommandName(way));
        Reset();
        OperationCancel();
        EXPECT_EQ(Run(way, 2, 200), 0) << GetErr();
        Reset();
        Attached(way).Script(robust::Silent(), 100);
        robust::Canceller cancel([&] { return Attached(way).ReceivedCount() >= 1; });
        EXPECT_EQ(Run(way, 20, 60), 91001);
        cancel.Join();
        Reset();
        EXPECT_EQ(Run(way, 2, 200), 0) << GetErr();
    }
}

}  // namespace
