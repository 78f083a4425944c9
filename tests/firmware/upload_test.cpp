// The exported single-device uploads end to end: real exchanges with
// simulated devices on real carriers, the image each device stored compared
// with the image sent.
#include <gtest/gtest.h>

#include <unistd.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/state.h"
#include "devcmd.h"
#include "firmware/image.h"
#include "firmware/single_uploader.h"
#include "sim/firmware_sink.h"
#include "sim/relay.h"
#include "sim/serial_device.h"
#include "sim/udp_device.h"
#include "tests/support/emulation.h"
#include "tests/support/library_state.h"
#include "tests/support/params.h"
#include "tests/support/test_images.h"
#include "tests/support/way_device.h"
#include "tests/support/ways.h"

namespace devcmd {
namespace {

constexpr int32_t kSeg = kFirmSegmentMax;

std::vector<uint8_t> ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteFile(const std::string& path, const std::vector<uint8_t>& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

using testsupport::OverUdp;
using testsupport::Way;
using testsupport::WayName;

const sim::Relay::Address kRemote = {0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80};

// One simulated device with a firmware sink, reached one way, and the
// request records for it.
class Bench {
  public:
    Bench(Way way, uint16_t vcid) : sink(vcid), device_(way, kRemote) {}

    bool Start() {
        if (!device_.Start()) return false;
        sink.Attach(device_.Target());
        return true;
    }

    CmdReq Request(uint32_t vcid, std::vector<uint8_t>& image, int32_t timeout = 300, int32_t retry = 2) {
        CmdReq r{};
        r.vcid = vcid;
        r.cmd = image.data();
        r.cmdLen = static_cast<int32_t>(image.size());
        r.resp = resp_;
        r.respLen = sizeof resp_;
        r.retry = retry;
        r.timeout = timeout;
        return r;
    }

    int Upload(CmdReq* req) { return device_.FirmUpload(req); }

    // Waits until the device has answered every chunk it took and, on a
    // serial line, that answer has left it: an answer still on its way when
    // the next upload opens the port would be read as that upload's.
    bool WaitQuiet(int timeoutMs) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (sink.InProgress() != 0) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (Serial()) {
            // The answer's last byte is on the line once its time stamp stops
            // moving.
            int64_t last = device_.Serial().LastAnswerEndNs();
            for (;;) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                const int64_t now = device_.Serial().LastAnswerEndNs();
                if (now == last) break;
                if (std::chrono::steady_clock::now() > until) return false;
                last = now;
            }
        }
        return true;
    }

    bool Serial() const { return !OverUdp(device_.way()); }

    // Waits until the sink holds `image`.
    bool WaitImage(const std::vector<uint8_t>& image, int timeoutMs) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (sink.Image() != image) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return WaitQuiet(timeoutMs);
    }

    // Chunk commands the sink's device received, resends included.
    size_t CommandsReceived() const { return device_.Target().ReceivedCount(); }
    sim::Relay& relay() { return device_.relay; }
    RemoteAddr& remote() { return device_.remote; }

    sim::FirmwareSink sink;

  private:
    testsupport::WayDevice device_;
    uint8_t resp_[300] = {};
};

class Upload : public testing::TestWithParam<Way> {
  protected:
    void SetUp() override {
        if (!OverUdp(GetParam())) DEVCMD_SKIP_WITHOUT_TERMIOS2();
        testsupport::ResetLibraryState();
    }
};

TEST_P(Upload, DeliversAOneSegmentImageWithATrailerAndAMultiSegmentImage) {
    struct Case {
        const char* name;
        uint16_t vcid;
        std::vector<uint8_t> image;
        size_t segments;
    };
    const Case cases[] = {
        {"one segment, trailer", 0xCD45, RandomImage(65'792, 1), 1},
        {"two segments, two trailers", 0x6030, LargeImage(0xE0000, 512, 2), 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bench bench(GetParam(), c.vcid);
        ASSERT_TRUE(bench.Start());
        const std::string dir = testing::TempDir();
        const std::string sent = dir + "fw_sent_" + std::to_string(::getpid()) + ".bin";
        const std::string stored = dir + "fw_stored_" + std::to_string(::getpid()) + ".bin";
        WriteFile(sent, c.image);
        std::vector<uint8_t> image = ReadFile(sent);
        CmdReq req = bench.Request(c.vcid, image);
        ASSERT_EQ(bench.Upload(&req), 0) << GetErr();
        EXPECT_EQ(bench.sink.Violations(), std::vector<std::string>{});
        const auto segs = bench.sink.Segments();
        ASSERT_EQ(segs.size(), c.segments);
        for (const auto& s : segs) {
            EXPECT_TRUE(s.complete);
            EXPECT_EQ(s.crc, sim::FirmwareSink::Crc32(s.data));
        }
        ASSERT_TRUE(bench.sink.StoreImage(stored));
        EXPECT_TRUE(ReadFile(stored) == ReadFile(sent)) << "the stored image differs from the file sent";
        std::remove(sent.c_str());
        std::remove(stored.c_str());
        EXPECT_EQ(req.respLen, 4);
        EXPECT_EQ(SockStarted, 0);
    }
}

TEST_P(Upload, TheLastChunkMayBeAnsweredLateAndADataChunkThatLateIsSentAgain) {
    // A time-out of 150 ms: an answer 1.5 times that late fits the doubled
    // wait of the last chunk, but not the first attempt of a data chunk.
    {
        SCOPED_TRACE("last chunk late");
        Bench bench(GetParam(), 0x1234);
        ASSERT_TRUE(bench.Start());
        bench.sink.DelayLast(225);
        std::vector<uint8_t> image = RandomImage(3'000, 3);
        const std::vector<uint8_t> original = image;
        CmdReq req = bench.Request(0x1234, image, 150, 1);
        EXPECT_EQ(bench.Upload(&req), 0) << GetErr();
        EXPECT_EQ(bench.sink.Resends(), 0u);
        EXPECT_EQ(bench.CommandsReceived(), 3u);
        EXPECT_EQ(bench.sink.Image(), original);
    }
    {
        SCOPED_TRACE("data chunk late");
        Bench bench(GetParam(), 0x1234);
        ASSERT_TRUE(bench.Start());
        // Over UDP an attempt lasts the time-out on the clock. A serial
        // attempt counts 10 ms polls and only grows longer on a busy host, so
        // there the answer comes later still (2.5 times), inside the second
        // attempt's doubled wait.
        bench.sink.DelayChunk(1, bench.Serial() ? 375 : 225);
        std::vector<uint8_t> image = RandomImage(3'000, 4);
        const std::vector<uint8_t> original = image;
        CmdReq req = bench.Request(0x1234, image, 150, 2);
        EXPECT_EQ(bench.Upload(&req), 0) << GetErr();
        // The device answers the resend too. On a serial line that second
        // answer can still be on its way when the next chunk's exchange opens
        // the port, and is then taken for that chunk's answer (answers carry
        // nothing that tells them apart): the upload may end before the
        // device has taken the last chunk, so wait for it.
        EXPECT_TRUE(bench.WaitImage(original, 3000));
        EXPECT_EQ(bench.sink.Resends(), 1u);
        EXPECT_EQ(bench.CommandsReceived(), 4u);
    }
}

TEST_P(Upload, RejectionsCarryTheirMessages) {
    {
        Bench bench(GetParam(), 0x1234);
        ASSERT_TRUE(bench.Start());
        bench.sink.RejectChunk(2);
        std::vector<uint8_t> image = RandomImage(5'000, 5);
        CmdReq req = bench.Request(0x1234, image);
        EXPECT_EQ(bench.Upload(&req), kErrFirmChunk);
        EXPECT_STREQ(GetErr(), "Firm Size or SeqNum is Invalid");
        EXPECT_EQ(bench.CommandsReceived(), 3u);
        EXPECT_EQ(req.respLen, 300);
    }
    {
        Bench bench(GetParam(), 0x1234);
        ASSERT_TRUE(bench.Start());
        bench.sink.RejectLast();
        std::vector<uint8_t> image = RandomImage(5'000, 6);
        CmdReq req = bench.Request(0x1234, image);
        EXPECT_EQ(bench.Upload(&req), kErrFirmChunk);
        EXPECT_STREQ(GetErr(), "Firm Size or SeqNum is invalid");
        EXPECT_EQ(req.respLen, 4);
    }
}

TEST_P(Upload, AnEmptyImageSendsNothing) {
    Bench bench(GetParam(), 0x1234);
    ASSERT_TRUE(bench.Start());
    std::vector<uint8_t> image(1);
    CmdReq req = bench.Request(0x1234, image);
    req.cmdLen = 0;
    EXPECT_EQ(bench.Upload(&req), kErrFirmSize);
    EXPECT_STREQ(GetErr(), "Invalid Firmware Size, 0");
    EXPECT_EQ(bench.CommandsReceived(), 0u);
}

TEST_P(Upload, ACancelDuringAnExchangeEndsTheUpload) {
    Bench bench(GetParam(), 0x1234);
    ASSERT_TRUE(bench.Start());
    // The answer to chunk 2 is held far longer than the cancel takes to
    // arrive, so a loaded machine cannot let the exchange end first.
    bench.sink.DelayChunk(2, 2000);
    std::vector<uint8_t> image = RandomImage(8'000, 7);
    CmdReq req = bench.Request(0x1234, image, 5000, 0);
    std::atomic<bool> done{false};
    std::thread canceller([&] {
        while (!done && bench.sink.ChunksTaken() < 3)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        OperationCancel();
    });
    const int rc = bench.Upload(&req);
    done = true;
    canceller.join();
    EXPECT_EQ(rc, kErrCancelled);
    EXPECT_EQ(ErrCode, kErrCancelled);
    EXPECT_EQ(SockStarted, 0);
    EXPECT_EQ(bench.sink.ChunksTaken(), 3u);
    // A second upload after the cancelled one starts normally.
    ASSERT_TRUE(bench.WaitQuiet(5000));
    bench.sink.Reset();
    std::vector<uint8_t> again = RandomImage(2'000, 8);
    const std::vector<uint8_t> original = again;
    CmdReq req2 = bench.Request(0x1234, again);
    EXPECT_EQ(bench.Upload(&req2), 0) << GetErr();
    EXPECT_EQ(bench.sink.Image(), original);
}

TEST(SegmentUploads, OneSegmentWithItsOwnTrailerOverUdpAndSerial) {
    DEVCMD_SKIP_WITHOUT_TERMIOS2();
    // The segment functions on their own: a segment numbered 1 with a
    // trailer block of 100 bytes, class 0x6031, so header type 2.
    const std::vector<uint8_t> data = RandomImage(3'000, 11);
    const std::vector<uint8_t> trailer = RandomImage(100, 12);
    std::vector<uint8_t> want = data;
    want.insert(want.end(), trailer.begin(), trailer.end());
    uint8_t resp[300];
    {
        sim::UdpDevice dev;
        sim::FirmwareSink sink(0x6031);
        sink.Attach(dev.device());
        ASSERT_TRUE(dev.Start("127.0.0.1", 0));
        EtherParam ep{};
        std::snprintf(ep.remoteIp, sizeof ep.remoteIp, "127.0.0.1");
        ep.remotePort = dev.Port();
        std::vector<uint8_t> image = data;
        CmdReq req{0x6031, image.data(), 3'000, resp, sizeof resp, 1, 300, 0};
        ASSERT_EQ(FirmUpSegment(&req, &ep, nullptr, false, 1, trailer.data(), 100), 0) << GetErr();
        EXPECT_EQ(sink.Image(), want);
        EXPECT_EQ(sink.Segments().at(0).headerType, 2);
        EXPECT_EQ(SockStarted, 0);
    }
    {
        sim::SerialDevice dev;
        sim::FirmwareSink sink(0x6031);
        sink.Attach(dev.device());
        ASSERT_TRUE(dev.Start());
        SerialParam sp = testsupport::SerialParams(dev.PortName());
        std::vector<uint8_t> image = data;
        CmdReq req{0x6031, image.data(), 3'000, resp, sizeof resp, 1, 300, 0};
        ASSERT_EQ(SerialFirmUpSegment(&req, &sp, nullptr, false, 1, trailer.data(), 100), 0) << GetErr();
        EXPECT_EQ(sink.Image(), want);
        EXPECT_EQ(sink.Segments().at(0).headerType, 2);
    }
}

class RelayedUpload : public Upload {};

TEST_P(RelayedUpload, ABusyRelayMakesTheChunkGoAgain) {
    Bench bench(GetParam(), 0x1234);
    ASSERT_TRUE(bench.Start());
    // The first chunk meets a busy relay twice; the relay forwards it on the
    // third attempt.
    bench.relay().ScriptAgain(2);
    std::vector<uint8_t> image = RandomImage(2'500, 9);
    const std::vector<uint8_t> original = image;
    CmdReq req = bench.Request(0x1234, image);
    ASSERT_EQ(bench.Upload(&req), 0) << GetErr();
    EXPECT_EQ(bench.relay().RecordCount(), 5u);
    EXPECT_EQ(bench.CommandsReceived(), 3u);
    EXPECT_EQ(bench.sink.Image(), original);
    EXPECT_EQ(bench.remote().status, 0);
    EXPECT_EQ(req.respLen, 4);
}

TEST_P(RelayedUpload, ARelayThatStaysBusyEndsTheUpload) {
    Bench bench(GetParam(), 0x1234);
    ASSERT_TRUE(bench.Start());
    sim::Relay::Step ok;
    bench.relay().Script(ok, 1);  // the first chunk goes through
    bench.relay().ScriptAgain(5);
    std::vector<uint8_t> image = RandomImage(2'500, 10);
    CmdReq req = bench.Request(0x1234, image);
    EXPECT_EQ(bench.Upload(&req), kErrRemoteStatus);
    EXPECT_STREQ(GetErr(), "RemoteCmd Error, 0x12");
    EXPECT_EQ(bench.remote().status, 0x12);
    EXPECT_EQ(bench.CommandsReceived(), 1u);
    EXPECT_EQ(req.respLen, 300);
}

INSTANTIATE_TEST_SUITE_P(Ways, RelayedUpload, testing::Values(Way::kUdpRelay, Way::kSerialRelay),
                         [](const testing::TestParamInfo<Way>& i) { return std::string(WayName(i.param)); });

INSTANTIATE_TEST_SUITE_P(Ways, Upload,
                         testing::Values(Way::kUdp, Way::kSerial, Way::kUdpRelay, Way::kSerialRelay),
                         [](const testing::TestParamInfo<Way>& i) { return std::string(WayName(i.param)); });

}  // namespace
}  // namespace devcmd
