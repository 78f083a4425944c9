// Single commands over faulty carriers: whatever the carrier does, every call ends
// with the answer to its own command or with a failure code, and with enough
// retries the faults that only cost time (loss, duplicates, delay, noise)
// cost nothing else.
#include <gtest/gtest.h>

#include <map>
#include <set>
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

enum class Carrier { kUdp, kSerial };

struct Outcome {
    int calls = 0;
    int ok = 0;
    int wrongBody = 0;      // success, but with bytes that answer no command of the run
    int stale = 0;          // success with the answer to an earlier call's command
    int truncatedBody = 0;  // success with a leading part of the right answer
    std::map<int, int> codes;
    std::string Text() const {
        // Appended piece by piece: GCC 12 at -O2 warns falsely (-Wrestrict)
        // about a literal added in front of a temporary string.
        std::string t;
        for (const auto& piece :
             {std::to_string(ok), std::string("/"), std::to_string(calls), std::string(" ok, "),
              std::to_string(wrongBody), std::string(" wrong, "), std::to_string(stale),
              std::string(" stale, "), std::to_string(truncatedBody), std::string(" truncated; codes:")})
            t += piece;
        for (auto [c, n] : codes) {
            t += ' ';
            t += std::to_string(c);
            t += 'x';
            t += std::to_string(n);
        }
        return t;
    }
};

std::vector<uint8_t> Body(int i) {
    return {static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8), 0x5a, 0x5b, 0x5c, 0x5d, 0x5e, 0x5f};
}

// The echo of an earlier call's command.
bool IsEarlierAnswer(const std::vector<uint8_t>& got, int call) {
    for (int j = 0; j < call; ++j) {
        std::vector<uint8_t> earlier = {0x00};
        const std::vector<uint8_t> b = Body(j);
        earlier.insert(earlier.end(), b.begin(), b.end());
        if (got == earlier) return true;
    }
    return false;
}

class CommandFaults : public robust::TwoCarriers {
  protected:
    void SetUp() override {
        robust::TwoCarriers::SetUp();
        if (HasFatalFailure()) return;
        fds = robust::OpenDescriptorCount();
    }
    void TearDown() override {
        EXPECT_EQ(robust::OpenDescriptorCount(), fds) << robust::OpenDescriptorList();
        robust::TwoCarriers::TearDown();
    }

    // `calls` commands, each with a body of its own, over `carrier` with the
    // plan set; the device echoes status 0 and the body.
    // With quietBetween, each serial call waits until the device has sent
    // everything it was going to (its answers to resends included), so that
    // no late copy lands in the next call: what is measured is then the
    // cost of the faults within each call.
    Outcome Run(Carrier carrier, const FaultOptions& options, int calls, int retry, int timeout,
                bool quietBetween = true, int quietMs = 20) {
        FaultPlan plan(options);
        udp.SetFaults(carrier == Carrier::kUdp ? &plan : nullptr);
        serial.SetFaults(carrier == Carrier::kSerial ? &plan : nullptr);
        Outcome out;
        for (int i = 0; i < calls; ++i) {
            std::vector<uint8_t> body = {
                static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8), 0x5a, 0x5b, 0x5c, 0x5d, 0x5e, 0x5f};
            std::vector<uint8_t> resp(3000, 0xee);
            CmdReq r{};
            r.vcid = 0x1234;
            r.cmd = body.data();
            r.cmdLen = static_cast<int32_t>(body.size());
            r.resp = resp.data();
            r.respLen = static_cast<int32_t>(resp.size());
            r.retry = retry;
            r.timeout = timeout;
            const int rc = carrier == Carrier::kUdp ? CmdEther(&r, &ether) : CmdSerial(&r, &port);
            if (carrier == Carrier::kSerial && quietBetween) WaitSerialQuiet(quietMs);
            ++out.calls;
            if (rc != 0) {
                ++out.codes[rc];
                EXPECT_EQ(rc, devcmd::ErrCode) << "the result is the recorded code";
                EXPECT_EQ(r.respLen, static_cast<int32_t>(resp.size())) << "a failed call keeps the capacity";
                continue;
            }
            std::vector<uint8_t> want = {0x00};
            want.insert(want.end(), body.begin(), body.end());
            const std::vector<uint8_t> got(resp.begin(), resp.begin() + r.respLen);
            if (got == want) {
                ++out.ok;
            } else if (got.size() < want.size() && std::equal(got.begin(), got.end(), want.begin())) {
                ++out.truncatedBody;
            } else if (IsEarlierAnswer(got, i)) {
                ++out.stale;
            } else {
                ++out.wrongBody;
            }
        }
        udp.SetFaults(nullptr);
        serial.SetFaults(nullptr);
        // Let late answers of the last call drain away before the next run.
        std::this_thread::sleep_for(std::chrono::milliseconds(timeout * 2));
        counts = devcmd::sim::CountsText(plan.counts());
        return out;
    }

    // Until no answer went out for quietMs.
    void WaitSerialQuiet(int quietMs) {
        int64_t last = serial.LastAnswerEndNs();
        for (int i = 0; i < 50; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(quietMs));
            const int64_t now = serial.LastAnswerEndNs();
            if (now == last) return;
            last = now;
        }
    }

    int fds = 0;
    std::string counts;
};

FaultOptions Opt(const char* text) {
    FaultOptions o;
    std::string error;
    EXPECT_TRUE(devcmd::sim::ParseFaultOptions(text, &o, &error)) << error;
    return o;
}

// Faults that cost attempts and nothing else. Eight retries against a 20 %
// fault rate leave a chance of about 5e-7 per call to run out, and the seeds
// are fixed.
struct Recoverable {
    const char* name;
    Carrier carrier;
    const char* faults;
    int quietMs = 20;  // serial: the pause between calls that counts as quiet
};
const Recoverable kRecoverable[] = {
    {"udp loss both ways", Carrier::kUdp, "seed=1,lose-command=0.1,lose-answer=0.1"},
    {"udp duplicates", Carrier::kUdp, "seed=2,duplicate-command=0.2,duplicate-answer=0.2"},
    {"udp delay beyond the time-out", Carrier::kUdp, "seed=3,delay=0.2,delay-ms=10-80"},
    {"udp old answer after the retry", Carrier::kUdp, "seed=4,reorder=0.2"},
    {"udp stray datagrams", Carrier::kUdp, "seed=5,noise=0.3,noise-bytes=1500"},
    {"serial loss both ways", Carrier::kSerial, "seed=6,lose-command=0.1,lose-answer=0.1"},
    // Longer than the first attempt's 40 ms window: the resend meets the old
    // answer, which is the right one; the answer to the resend follows.
    {"serial delay beyond the window", Carrier::kSerial, "seed=8,delay=0.2,delay-ms=5-70", 90},
    {"serial duplicates, calls apart", Carrier::kSerial, "seed=7,duplicate-command=0.2,duplicate-answer=0.2"},
    {"serial noise between packets", Carrier::kSerial, "seed=9,noise=0.2"},
    {"everything but corruption, udp", Carrier::kUdp,
     "seed=10,lose-command=0.05,lose-answer=0.05,duplicate-command=0.05,duplicate-answer=0.05,"
     "delay=0.05,delay-ms=5-60,reorder=0.05,noise=0.05"},
};

TEST_F(CommandFaults, RecoverableFaultsCostOnlyAttempts) {
    DEVCMD_SKIP_WITHOUT_TERMIOS2();
    for (const Recoverable& c : kRecoverable) {
        SCOPED_TRACE(c.name);
        // Serial attempt k waits k times the time-out; 40 ms is ample for a
        // pseudo-terminal, and delays above it make the retry meet the old
        // answer.
        const Outcome o = Run(c.carrier, Opt(c.faults), 60, 8, 40, true, c.quietMs);
        EXPECT_EQ(o.ok, o.calls) << o.Text() << "; " << counts;
        EXPECT_EQ(o.stale, 0) << o.Text();
    }
}

// Over serial a duplicated command is answered twice and a duplicated answer
// arrives twice; the second copy can come after the next call has opened the
// port, and is then taken for that call's answer (a serial packet carries
// nothing that tells them apart; see stale_test.cpp). Such a success carries the answer to an
// earlier command, never other bytes, and every call still ends.
TEST_F(CommandFaults, SerialDuplicatesCostAttemptsOrShiftAnAnswer) {
    DEVCMD_SKIP_WITHOUT_TERMIOS2();
    const Outcome o =
        Run(Carrier::kSerial, Opt("seed=7,duplicate-command=0.2,duplicate-answer=0.2"), 60, 8, 40, false);
    EXPECT_EQ(o.wrongBody, 0) << o.Text();
    EXPECT_EQ(o.truncatedBody, 0) << o.Text();
    EXPECT_EQ(o.ok + o.stale, o.calls) << o.Text() << "; " << counts;
}

TEST_F(CommandFaults, TooFewRetriesFailWithNoResponseNeverWithAWrongAnswer) {
    DEVCMD_SKIP_WITHOUT_TERMIOS2();
    for (Carrier carrier : {Carrier::kUdp, Carrier::kSerial}) {
        SCOPED_TRACE(carrier == Carrier::kUdp ? "udp" : "serial");
        Outcome o = Run(carrier, Opt("seed=31,lose-command=0.2,lose-answer=0.2"), 60, 0, 30);
        EXPECT_GT(o.codes[90017], 0) << o.Text();
        EXPECT_EQ(o.codes.size(), 1u) << o.Text();
        EXPECT_EQ(o.ok + o.codes[90017], o.calls) << o.Text();
    }
}

// Corrupted answers. In a serial packet the checksum covers the frame from
// its Data Body Length on, not the frame marker, the two fixed bytes after
// it, nor the Data Body Length itself: the marker is checked on its own, the
// fixed bytes are not read, and a Data Body Length made smaller passes the
// frame check with a shorter body. So a success carries the right answer or
// a leading part of it, never other bytes. Over UDP the frame has no
// checksum of its own (the datagram's is the network's business), so a
// changed body byte goes through; the simulated carrier changes bytes that a
// real network would have dropped, and the test asks only for sound codes there.
TEST_F(CommandFaults, CorruptedAnswersAreRefusedOrCostABodyTail) {
    DEVCMD_SKIP_WITHOUT_TERMIOS2();
    const std::set<int> bad = {90011, 90012, 90013, 90014, 90015, 90016, 90017};
    {
        SCOPED_TRACE("serial");
        const Outcome o = Run(Carrier::kSerial, Opt("seed=41,corrupt=0.3,corrupt-bytes=1"), 80, 2, 40);
        EXPECT_EQ(o.wrongBody, 0) << o.Text();
        for (auto [code, n] : o.codes) EXPECT_TRUE(bad.count(code)) << code;
        EXPECT_GT(o.ok, 40) << o.Text();
    }
    {
        SCOPED_TRACE("udp");
        const Outcome o = Run(Carrier::kUdp, Opt("seed=42,corrupt=0.3,corrupt-bytes=2"), 80, 2, 40);
        for (auto [code, n] : o.codes) EXPECT_TRUE(bad.count(code)) << code;
        EXPECT_GT(o.ok, 40) << o.Text();
    }
}

}  // namespace
