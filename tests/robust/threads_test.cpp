// Calls from several threads of one host at once: another thread's failures
// never steer an operation, a cancel reaches every operation that runs when
// it is made however many calls start after it, and GetErr() never hands out
// a text that no failure wrote whole.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "devcmd.h"
#include "sim/udp_device.h"
#include "tests/robust/ops.h"
#include "tests/robust/robust.h"

namespace {

class Threads : public robust::Devices {};

// Runs `body` in a loop on a thread of its own until the object goes.
class Loop {
  public:
    template <typename F>
    explicit Loop(F body)
        : thread_([this, body] {
              while (!stop_) {
                  body();
                  ++rounds_;
              }
          }) {}
    ~Loop() {
        stop_ = true;
        thread_.join();
    }
    long Rounds() const { return rounds_; }

  private:
    std::atomic<bool> stop_{false};
    std::atomic<long> rounds_{0};
    std::thread thread_;
};

// A call that records a failure at once and touches no descriptor.
void FailOnce() {
    (void)UART_TX("x", 1, nullptr);
}

// A call that starts an operation and ends at once (too short a body): it
// stores 1 into the cancel flag as every operation's start does.
void StartAndEnd() {
    uint8_t body[3] = {1, 2, 3};
    uint8_t resp[64];
    CmdReq req{};
    req.vcid = 1;
    req.cmd = body;
    req.cmdLen = 3;
    req.resp = resp;
    req.respLen = sizeof resp;
    EtherParam ether{};
    (void)CmdEther(&req, &ether);
}

TEST_F(Threads, AnotherThreadsFailuresNeverSteerACommand) {
    Loop failures(FailOnce);
    for (int i = 0; i < 300; ++i) {
        const int rc = Run(robust::Way::kUdp, 2, 1000);
        ASSERT_EQ(rc, 0) << "round " << i << ": " << GetErr();
        ASSERT_EQ(req.respLen, 5) << "round " << i;
    }
    EXPECT_GT(failures.Rounds(), 300) << "the failures ran alongside";
}

TEST_F(Threads, ACancelDuringALongCommandIsNeverLostToCallsStartingAfterIt) {
    // A second, healthy device for the short calls of the other thread.
    devcmd::sim::UdpDevice other;
    ASSERT_TRUE(other.Start("127.0.0.1", 0));
    const EtherParam otherParam = testsupport::UdpParams("127.0.0.1", other.Port(), "127.0.0.1");
    Loop shortCalls([&] {
        StartAndEnd();
        uint8_t body[4] = {1, 2, 3, 4};
        uint8_t resp[256];
        CmdReq r{};
        r.vcid = 0x1234;
        r.cmd = body;
        r.cmdLen = 4;
        r.resp = resp;
        r.respLen = sizeof resp;
        r.retry = 0;
        r.timeout = 200;
        (void)CmdEther(&r, &otherParam);
    });
    for (robust::Way way : robust::kAllWays) {
        SCOPED_TRACE(robust::CommandName(way));
        int cancelled = 0;
        for (int i = 0; i < 20; ++i) {
            Reset();
            if (robust::Relayed(way)) {
                // Two relayed attempts that the relay asks to repeat, each
                // storing 1 into the flag again, then one that hangs.
                relay.ScriptAgain(2);
                Attached(way).Script(devcmd::sim::Action{}, 2);
            }
            Attached(way).Script(robust::Silent(), 10);
            const auto start = robust::Clock::now();
            robust::Canceller cancel([start] { return robust::MsSince(start) >= 100; });
            const int rc = Run(way, 0, 1500);
            const int64_t took = robust::MsSince(start);
            cancel.Join();
            ASSERT_TRUE(cancel.Fired());
            EXPECT_EQ(rc, 91001) << "round " << i << " (" << took << " ms)";
            EXPECT_LT(took, 1000) << "round " << i << ": the call waited out its time-out";
            if (rc == 91001) ++cancelled;
        }
        EXPECT_EQ(cancelled, 20);
    }
    EXPECT_GT(shortCalls.Rounds(), 20);
}

TEST_F(Threads, ACancelDuringAnUploadIsNeverLostToCallsStartingAfterIt) {
    // 64 chunks of 1 KiB: the cancel lands somewhere in the chunk loop,
    // between the test before a chunk and its exchange as well as inside one.
    std::vector<uint8_t> image(64 * 1024);
    for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 7);
    Loop shortCalls(StartAndEnd);
    for (int i = 0; i < 20; ++i) {
        Reset();
        std::vector<uint8_t> work = image;
        uint8_t resp[3000];
        CmdReq up{};
        up.vcid = 0x2001;
        up.cmd = work.data();
        up.cmdLen = static_cast<int32_t>(work.size());
        up.resp = resp;
        up.respLen = sizeof resp;
        up.retry = 2;
        up.timeout = 1000;
        devcmd::sim::Device& dev = udp.device();
        // A device that takes a millisecond per chunk, so that the canceller
        // meets the upload in its chunk loop on a loaded machine too.
        devcmd::sim::Action slow;
        slow.delayMs = 1;
        dev.Script(slow, 64);
        const size_t at = 5 + static_cast<size_t>(i) * 2;
        robust::Canceller cancel([&dev, at] { return dev.ReceivedCount() >= at; });
        const int rc = FirmUp(&up, &ether);
        cancel.Join();
        ASSERT_TRUE(cancel.Fired()) << "round " << i << ": " << rc << " " << GetErr();
        EXPECT_EQ(rc, 91001) << "round " << i << " after " << dev.ReceivedCount() << " chunks";
        EXPECT_LT(dev.ReceivedCount(), 64u) << "round " << i;
    }
}

TEST(ThreadsState, GetErrNeverReturnsATextNoFailureWroteWhole) {
    // Failures of very different lengths, recorded as fast as they come:
    // a torn read would mix the long text with a short one.
    const std::string longName(200, 'p');
    const std::set<std::string> written = {
        "COM Port is not selected",
        // a port name is read no further than the longest name the library
        // accepts, so the message shows that much of it
        std::string(28, 'p') + " is not Available\n",
        "Invalid DataLen 0, (1~1472B)",
        "Ether Socket is not opened yet",
    };
    // The text before the first failure of the writer is a whole one too.
    const std::string before = GetErr();
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        uint8_t buf[8] = {};
        int size = sizeof buf;
        while (!stop) {
            (void)UART_TX("x", 1, nullptr);
            (void)UART_Init(longName.c_str());
            (void)ETHER_TX(buf, 0, 1000);  // refused before the socket is looked at
            (void)ETHER_RX(buf, &size, -1);
        }
    });
    std::set<std::string> seen;
    long reads = 0;
    long bad = 0;
    std::string firstBad;
    const auto until = robust::Clock::now() + std::chrono::milliseconds(500);
    const char* p = nullptr;
    while (robust::Clock::now() < until || reads < 200000) {
        p = GetErr();
        const std::string text(p);
        ++reads;
        if (written.count(text) == 0 && text != before) {
            if (bad++ == 0) firstBad = text;
        } else {
            seen.insert(text);
        }
        if (reads >= 2000000) break;
    }
    stop = true;
    writer.join();
    EXPECT_EQ(bad, 0) << reads << " reads; first text no failure wrote: \"" << firstBad << "\"";
    EXPECT_GE(seen.size(), 2u) << "the reads saw the failures change";
    EXPECT_EQ(GetErr(), p) << "the same pointer on every call of one thread";
}

}  // namespace
