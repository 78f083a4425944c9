// Firmware uploads over faulty carriers, with cancels and restarts: with enough
// retries the device ends up holding a byte-identical image, and every
// upload that does not get there ends with a code, never with 0.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/state.h"
#include "devcmd.h"
#include "sim/device.h"
#include "sim/faults.h"
#include "sim/firmware_sink.h"
#include "sim/relay.h"
#include "sim/serial_device.h"
#include "sim/udp_device.h"
#include "host/route.h"
#include "tests/robust/carriers.h"
#include "tests/robust/robust.h"
#include "tests/support/emulation.h"
#include "tests/support/test_images.h"
#include "tests/support/ways.h"

using devcmd::sim::FaultOptions;
using devcmd::sim::FaultPlan;

namespace {

// A VCID class without trailer blocks: the image is the main part, cut into
// segments of 0xD0000 bytes.
constexpr uint16_t kVcid = 0x2001;
constexpr int32_t kSeg = 0xD0000;

using testsupport::kAllWays;
using testsupport::OverSerial;
using testsupport::Relayed;
using testsupport::UploadName;
using testsupport::Way;

const devcmd::sim::Relay::Address kRemote = {0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80};

// A UDP and a serial device; behind each a relay to one remote device; one
// firmware sink, attached to whichever device an upload ends at.
class Uploads : public robust::TwoCarriers {
  protected:
    void SetUp() override {
        robust::TwoCarriers::SetUp();
        if (HasFatalFailure()) return;
        relay.AttachTo(udp.device());
        relay.AttachTo(serial.device());
        relay.AddRemote(kRemote, remote);
        sink.Attach(udp.device());
        sink.Attach(serial.device());
        sink.Attach(remote);
        std::memcpy(remoteAddr.addr, kRemote.data(), sizeof remoteAddr.addr);
        fds = robust::OpenDescriptorCount();
        devcmd::SockStarted = 0;
    }
    void TearDown() override {
        robust::TwoCarriers::TearDown();
        EXPECT_EQ(robust::OpenDescriptorCount(), fds) << robust::OpenDescriptorList();
        EXPECT_EQ(devcmd::SockStarted, 0);
        devcmd::ArmContinue();
    }

    // Faults on the carrier the upload's first hop travels.
    void SetFaults(Way w, FaultPlan* plan) {
        udp.SetFaults(OverSerial(w) ? nullptr : plan);
        serial.SetFaults(OverSerial(w) ? plan : nullptr);
    }

    // Uploads a copy of `image` (the upload moves segments around in its
    // buffer) and returns the result.
    int Upload(Way w, const std::vector<uint8_t>& image, int retry, int timeout) {
        work = image;
        req = CmdReq{};
        req.vcid = kVcid;
        req.cmd = work.data();
        req.cmdLen = static_cast<int32_t>(work.size());
        req.resp = resp;
        req.respLen = sizeof resp;
        req.retry = retry;
        req.timeout = timeout;
        return Dispatch(w, devcmd::host::Exchange::kUpload, &req, remoteAddr);
    }

    // The device has taken every chunk that reached it, and on the serial
    // line its last answer has left (so the next upload does not meet it).
    void WaitQuiet() {
        for (int i = 0; i < 400 && sink.InProgress() != 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        int64_t last = serial.LastAnswerEndNs();
        for (int i = 0; i < 100; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            const int64_t now = serial.LastAnswerEndNs();
            if (now == last) break;
            last = now;
        }
    }

    // Every upload that ends with 0 has put the whole image on the device.
    void ExpectStoredIfSucceeded(int rc, const std::vector<uint8_t>& image) {
        if (rc != 0) return;
        WaitQuiet();
        EXPECT_TRUE(sink.Complete());
        EXPECT_TRUE(sink.Image() == image) << "success reported, but the device holds another image";
    }

  public:
    devcmd::sim::Relay relay;
    devcmd::sim::Device remote;
    devcmd::sim::FirmwareSink sink{kVcid};
    RemoteAddr remoteAddr{};
    std::vector<uint8_t> work;
    CmdReq req{};
    uint8_t resp[300] = {};
    int fds = 0;
    bool dropAll = false;
};

FaultOptions Opt(const std::string& text) {
    FaultOptions o;
    std::string error;
    EXPECT_TRUE(devcmd::sim::ParseFaultOptions(text, &o, &error)) << error;
    return o;
}

// 4 MiB over UDP, a tenth of the datagrams lost each way: five segments,
// 4096 chunks, some 800 of them sent again. With ten retries it completes
// and the device holds the very image; a lost answer makes the device see
// a chunk twice, which it takes as the resend it is.
TEST_F(Uploads, FourMebibytesOverUdpWithATenthLostEachWay) {
    const std::vector<uint8_t> image = RandomImage(4 << 20, 1);
    FaultPlan plan(Opt("seed=2024,lose-command=0.1,lose-answer=0.1"));
    SetFaults(Way::kUdp, &plan);
    const int rc = Upload(Way::kUdp, image, 10, 15);
    SetFaults(Way::kUdp, nullptr);
    const FaultPlan::Counts c = plan.counts();
    SCOPED_TRACE(devcmd::sim::CountsText(c) + "; replay with " + plan.Describe());
    ASSERT_EQ(rc, 0) << GetErr();
    EXPECT_TRUE(sink.Complete());
    EXPECT_TRUE(sink.Image() == image);
    EXPECT_EQ(sink.Segments().size(), 5u);
    EXPECT_TRUE(sink.Violations().empty());
    EXPECT_GT(c.commandsLost, 300u);
    EXPECT_GT(c.answersLost, 300u);
    EXPECT_GE(sink.Resends(), c.answersLost) << "every lost answer brings the chunk again";
    EXPECT_EQ(req.cmdLen, (4 << 20) - 4 * kSeg) << "the size of the last segment";
}

TEST_F(Uploads, TooFewRetriesOverUdpFailWithNoResponse) {
    const std::vector<uint8_t> image = RandomImage(300000, 2);
    FaultPlan plan(Opt("seed=7,lose-command=0.1,lose-answer=0.1"));
    SetFaults(Way::kUdp, &plan);
    const int rc = Upload(Way::kUdp, image, 0, 15);
    SetFaults(Way::kUdp, nullptr);  // before the plan goes
    EXPECT_EQ(rc, 90017) << GetErr();
    EXPECT_EQ(devcmd::ErrCode, 90017);
    EXPECT_STREQ(GetErr(), "No Response");
    EXPECT_FALSE(sink.Complete());
}

// Over serial: noise on the line ahead of an answer now and then, and a
// tenth of the answers lost after the device took the chunk. Two segments.
TEST_F(Uploads, SerialWithNoiseAndLostAnswers) {
    DEVCMD_SKIP_WITHOUT_TERMIOS2();
    const std::vector<uint8_t> image = RandomImage(kSeg + 200000, 3);
    FaultPlan plan(Opt("seed=99,noise=0.05,noise-bytes=40,lose-answer=0.1"));
    SetFaults(Way::kSerial, &plan);
    const int rc = Upload(Way::kSerial, image, 8, 30);
    SetFaults(Way::kSerial, nullptr);
    const FaultPlan::Counts c = plan.counts();
    SCOPED_TRACE(devcmd::sim::CountsText(c) + "; replay with " + plan.Describe());
    ASSERT_EQ(rc, 0) << GetErr();
    WaitQuiet();
    EXPECT_TRUE(sink.Complete());
    EXPECT_TRUE(sink.Image() == image);
    EXPECT_GT(c.noiseBursts, 20u);
    EXPECT_GT(c.answersLost, 50u);
}

TEST_F(Uploads, TooFewRetriesOverSerialFailWithACode) {
    DEVCMD_SKIP_WITHOUT_TERMIOS2();
    const std::vector<uint8_t> image = RandomImage(200000, 4);
    FaultPlan plan(Opt("seed=5,noise=0.05,lose-answer=0.1"));
    SetFaults(Way::kSerial, &plan);
    const int rc = Upload(Way::kSerial, image, 0, 30);
    SetFaults(Way::kSerial, nullptr);
    // A lost answer: no response; noise: a bad packet (length, checksum or
    // frame), or part of a packet without its terminator.
    EXPECT_TRUE(rc == 90017 || rc == 90016 || rc == 90014 || rc == 90015 || rc == 90011 || rc == 90012 ||
                rc == 90013)
        << rc << " " << GetErr();
    EXPECT_EQ(devcmd::ErrCode, rc);
    EXPECT_FALSE(sink.Complete());
}

// A device that restarts in the middle of a segment forgets it; the next
// chunk's SeqNum is then refused, and the upload ends with that code.
TEST_F(Uploads, RestartMidUploadEndsWithTheRefusal) {
    DEVCMD_SKIP_WITHOUT_TERMIOS2();
    const std::vector<uint8_t> image = RandomImage(100000, 5);
    for (Way w : kAllWays) {
        SCOPED_TRACE(UploadName(w));
        sink.Reset();
        FaultPlan plan(Opt("restart-at=40"));
        plan.SetRestartAction([this] { sink.Reset(); });
        SetFaults(w, &plan);
        const int rc = Upload(w, image, 2, 200);
        SetFaults(w, nullptr);
        EXPECT_EQ(rc, 90062) << GetErr();
        EXPECT_STREQ(GetErr(), "Firm Size or SeqNum is Invalid");
        EXPECT_EQ(plan.counts().restarts, 1u);
        EXPECT_FALSE(sink.Complete());
        WaitQuiet();
    }
}

// Every fault at once, on every way: whatever the outcome, success means
// the device holds the image. The seeds are fixed; the counts in the trace
// say what happened.
TEST_F(Uploads, MixedFaultsNeverEndInAFalseSuccess) {
    const std::vector<uint8_t> image = RandomImage(60000, 6);
    const std::vector<const char*> mixes = {
        "seed=11,lose-command=0.05,lose-answer=0.05,duplicate-command=0.05,duplicate-answer=0.05,"
        "delay=0.05,delay-ms=1-120,reorder=0.03,corrupt=0.03,noise=0.03",
        "seed=12,corrupt=0.2,corrupt-bytes=4",
        "seed=13,reorder=0.2,delay=0.2,delay-ms=30-90",
    };
    // Over serial an extra or late answer (duplicated, delayed past the
    // window, reordered) can arrive while the next chunk's exchange has the
    // port open and be taken as its answer; answers carry nothing that tells
    // them apart, so a lost last chunk could then pass unnoticed (see
    // stale_test.cpp). The serial ways get the faults that create no extra
    // answer.
    const std::vector<const char*> serialMixes = {
        "seed=11,lose-command=0.05,lose-answer=0.05,corrupt=0.03,noise=0.03",
        "seed=12,corrupt=0.2,corrupt-bytes=4",
        "seed=13,lose-command=0.1,lose-answer=0.1",
    };
    for (Way w : kAllWays) {
        const bool serialWay = w == Way::kSerial || w == Way::kSerialRelay;
        for (const char* mix : serialWay ? serialMixes : mixes) {
            SCOPED_TRACE(std::string(UploadName(w)) + " with " + mix);
            sink.Reset();
            FaultPlan plan(Opt(mix));
            SetFaults(w, &plan);
            const int rc = Upload(w, image, 6, 40);
            SetFaults(w, nullptr);
            if (rc != 0) {
                EXPECT_EQ(devcmd::ErrCode, rc) << GetErr();
            }
            ExpectStoredIfSucceeded(rc, image);
            WaitQuiet();
        }
    }
}

// A chunk answered later than the attempt's window, so the host resends it
// and the device answers both; and the next chunk's command lost. Over UDP
// the second answer reaches the first chunk's closed socket and is
// dropped: the next chunk is resent and the upload completes. Over serial
// the second answer may arrive while the next chunk's exchange waits and be
// taken for its acceptance; the device then refuses the chunk after it by
// its SeqNum, so the upload ends with that code, or it completes when the
// answer came while the port was closed.
TEST_F(Uploads, LateAnswerAndALostCommandNeverSkipAChunkUnnoticed) {
    DEVCMD_SKIP_WITHOUT_TERMIOS2();
    const std::vector<uint8_t> image = RandomImage(20000, 7);
    for (Way w : {Way::kUdp, Way::kSerial}) {
        SCOPED_TRACE(UploadName(w));
        sink.Reset();
        sink.DelayChunk(5, 120);
        // Commands 1..6 are chunks 0..5, command 7 the resend of chunk 5,
        // command 8 chunk 6.
        FaultPlan plan(Opt("lose-command-at=8"));
        SetFaults(w, &plan);
        const int rc = Upload(w, image, 4, 50);
        SetFaults(w, nullptr);
        if (w == Way::kUdp) {
            EXPECT_EQ(rc, 0) << GetErr();
        } else if (rc != 0) {
            EXPECT_EQ(rc, 90062) << GetErr();
            EXPECT_STREQ(GetErr(), "Firm Size or SeqNum is Invalid");
        }
        ExpectStoredIfSucceeded(rc, image);
        WaitQuiet();
    }
}

// Cancels from another thread while a chunk's exchange waits for the
// device: at the first chunk, in the middle, at the last chunk of the first
// segment and at the first of the second. Every way returns 91001 at once,
// with no socket or port left open and SockStarted back at 0.
TEST_F(Uploads, CancelAtManyChunks) {
    DEVCMD_SKIP_WITHOUT_TERMIOS2();
    const std::vector<uint8_t> image = RandomImage(kSeg + 3000, 8);
    const size_t lastOfFirst = kSeg / 1024 - 1;
    const size_t points[] = {0, 1, 17, 400, lastOfFirst, lastOfFirst + 1, lastOfFirst + 2};
    for (Way w : kAllWays) {
        for (size_t at : points) {
            // Relayed uploads are slower per chunk; the middle points do.
            if (Relayed(w) && at >= lastOfFirst) continue;
            SCOPED_TRACE(std::string(UploadName(w)) + " at chunk " + std::to_string(at));
            sink.Reset();
            sink.DelayChunk(at, 400);
            robust::Canceller cancel([this] { return sink.InProgress() != 0; }, 120000);
            const int rc = Upload(w, image, 2, 1000);
            const int64_t late = cancel.MsSinceCancel();
            cancel.Join();
            ASSERT_TRUE(cancel.Fired());
            EXPECT_EQ(rc, 91001) << GetErr();
            EXPECT_EQ(devcmd::ErrCode, 91001);
            EXPECT_LT(late, 500);
            EXPECT_EQ(robust::OpenDescriptorCount(), fds) << robust::OpenDescriptorList();
            EXPECT_EQ(devcmd::SockStarted, 0);
            WaitQuiet();
        }
    }
}

// Cancels at arbitrary moments: the device is a little slow on every chunk,
// and the cancel comes after a growing pause. The upload ends with 91001
// (the moments are well before its end), and a new upload afterwards runs
// to completion.
TEST_F(Uploads, CancelAtArbitraryMomentsThenUploadAgain) {
    DEVCMD_SKIP_WITHOUT_TERMIOS2();
    const std::vector<uint8_t> image = RandomImage(150000, 9);
    for (Way w : kAllWays) {
        for (int pauseMs : {3, 9, 27, 81}) {
            SCOPED_TRACE(std::string(UploadName(w)) + " after " + std::to_string(pauseMs) + " ms");
            sink.Reset();
            FaultPlan plan(Opt("delay=1,delay-ms=1-3"));
            SetFaults(w, &plan);
            robust::Canceller cancel(
                [start = robust::Clock::now(), pauseMs] { return robust::MsSince(start) >= pauseMs; });
            const int rc = Upload(w, image, 2, 500);
            cancel.Join();
            SetFaults(w, nullptr);
            EXPECT_EQ(rc, 91001) << GetErr();
            EXPECT_EQ(devcmd::SockStarted, 0);
            WaitQuiet();
        }
        sink.Reset();
        EXPECT_EQ(Upload(w, image, 2, 500), 0) << GetErr();
        ExpectStoredIfSucceeded(0, image);
    }
}

// Descriptors around every upload, on success and on each failure path.
TEST_F(Uploads, NoDescriptorLeftOnAnyPath) {
    DEVCMD_SKIP_WITHOUT_TERMIOS2();
    const std::vector<uint8_t> image = RandomImage(5000, 10);
    struct Case {
        const char* name;
        std::function<void(Uploads&)> arrange;
        int want;
    };
    const std::vector<Case> cases = {
        {"success", [](Uploads&) {}, 0},
        {"empty image", [](Uploads&) {}, 90061},
        {"chunk refused", [](Uploads& t) { t.sink.RejectChunk(2); }, 90062},
        {"last chunk refused", [](Uploads& t) { t.sink.RejectLast(); }, 90062},
        {"no answer", [](Uploads& t) { t.dropAll = true; }, 90017},
    };
    for (Way w : kAllWays) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(UploadName(w)) + ": " + c.name);
            sink.Reset();
            dropAll = false;
            c.arrange(*this);
            FaultPlan plan(Opt(dropAll ? "lose-command=1" : "seed=1"));
            SetFaults(w, &plan);
            const int before = robust::OpenDescriptorCount();
            int rc;
            if (std::string(c.name) == "empty image") {
                std::vector<uint8_t> none;
                rc = Upload(w, none, 1, 30);
            } else {
                rc = Upload(w, image, 1, 30);
            }
            SetFaults(w, nullptr);
            EXPECT_EQ(rc, c.want) << GetErr();
            EXPECT_EQ(robust::OpenDescriptorCount(), before) << robust::OpenDescriptorList();
            EXPECT_EQ(devcmd::SockStarted, 0);
            WaitQuiet();
        }
    }
}

}  // namespace
