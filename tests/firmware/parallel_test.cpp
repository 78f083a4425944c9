// The parallel upload's per-target bookkeeping through the parallel uploader,
// with an in-process link modelled on the UDP engine in parallel mode.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "firmware/chunk_stream.h"
#include "firmware/parallel_uploader.h"
#include "tests/firmware/fake_links.h"
#include "tests/support/library_state.h"
#include "tests/support/test_images.h"

namespace devcmd {
namespace {

using test::FakeParaLink;

// A full segment is 832 exchanges of 1024 bytes, the number the multi-segment tests below count
// on.
constexpr int32_t kSeg = kFirmSegmentMax;
constexpr uint32_t kVcid = 0x1234;

// n devices, each with its sink, answer buffer, capacity and result entry.
class FakeDevices {
  public:
    explicit FakeDevices(int n, uint32_t vcid = kVcid) : n_(n) {
        for (int i = 0; i < n; ++i) {
            sinks_.push_back(std::make_unique<sim::FirmwareSink>(static_cast<uint16_t>(vcid)));
            bufs_.emplace_back(300, 0);
            raw_.push_back(sinks_.back().get());
        }
        ptrs_.resize(static_cast<size_t>(n));
        for (int i = 0; i < n; ++i) ptrs_[static_cast<size_t>(i)] = bufs_[static_cast<size_t>(i)].data();
        lens.assign(static_cast<size_t>(n), 300);
        results.assign(static_cast<size_t>(n), 0);
        link = std::make_unique<FakeParaLink>(raw_);
    }

    // respLenList and resultList point at the public vectors, so a test sets capacities and
    // earlier results before the upload and reads the outcome in the same place. The Rig and the
    // image must outlive the request.
    ParaCmdReq Request(uint32_t vcid, std::vector<uint8_t>& image) {
        ParaCmdReq r{};
        r.vcid = vcid;
        r.cmd = image.data();
        r.cmdLen = static_cast<int32_t>(image.size());
        r.respList = ptrs_.data();
        r.respLenList = lens.data();
        r.retry = 1;
        r.timeout = 250;
        r.count = n_;
        // No MAC addresses are needed because the fake link tells the targets apart by index.
        r.macList = nullptr;
        r.resultList = results.data();
        return r;
    }

    int Upload(ParaCmdReq& req) {
        // Each call builds a new uploader, so nothing it saved about capacities carries over. The
        // plan gets the address of cmdLen and changes it as it goes.
        ParallelUploader uploader(req, *link);
        return RunFirmPlan(uploader, req.vcid, req.cmd, &req.cmdLen);
    }

    sim::FirmwareSink& Sink(int i) { return *sinks_[static_cast<size_t>(i)]; }
    std::vector<int32_t> lens;
    std::vector<int32_t> results;
    std::unique_ptr<FakeParaLink> link;

  private:
    int n_;
    std::vector<std::unique_ptr<sim::FirmwareSink>> sinks_;
    std::vector<sim::FirmwareSink*> raw_;
    std::vector<std::vector<uint8_t>> bufs_;
    std::vector<uint8_t*> ptrs_;
};

class ParallelTest : public testing::Test {
  protected:
    void SetUp() override { testsupport::ResetLibraryState(); }
};

TEST_F(ParallelTest, EveryDeviceGetsTheWholeImage) {
    for (size_t size : {static_cast<size_t>(5'000), static_cast<size_t>(kSeg) + 4'000}) {
        SCOPED_TRACE(size);
        FakeDevices devices(8);
        std::vector<uint8_t> image = RandomImage(size, 1);
        const std::vector<uint8_t> original = image;
        ParaCmdReq req = devices.Request(kVcid, image);
        ASSERT_EQ(devices.Upload(req), 0) << ErrMsg;
        for (int i = 0; i < 8; ++i) {
            EXPECT_EQ(devices.results[static_cast<size_t>(i)], 0);
            EXPECT_TRUE(devices.Sink(i).Violations().empty());
            EXPECT_EQ(devices.Sink(i).Image(), original) << "device " << i;
            EXPECT_EQ(devices.lens[static_cast<size_t>(i)], 4);  // the last answer's length
        }
        // One exchange per chunk, to all eight at once.
        for (const auto& addressed : devices.link->exchanges) ASSERT_EQ(addressed.size(), 8u);
        for (int32_t s : devices.link->sockStarted) ASSERT_EQ(s, 1);
        EXPECT_EQ(devices.link->starts, devices.link->stops);
        EXPECT_EQ(SockStarted, 0);
        EXPECT_EQ(devices.link->timeouts.back(), 500);
    }
}

TEST_F(ParallelTest, ADeviceThatRejectsChunkFiveIsLeftOut) {
    FakeDevices devices(3);
    devices.Sink(1).RejectChunk(5);
    std::vector<uint8_t> image = RandomImage(10'000, 2);
    const std::vector<uint8_t> original = image;
    ParaCmdReq req = devices.Request(kVcid, image);
    EXPECT_EQ(devices.Upload(req), kErrFirmChunk);
    EXPECT_EQ(ErrCode, kErrFirmChunk);
    EXPECT_STREQ(ErrMsg, "Firm Size or SeqNum is Invalid");
    EXPECT_EQ(devices.results, (std::vector<int32_t>{0, kErrFirmChunk, 0}));
    EXPECT_EQ(devices.Sink(1).ChunksTaken(), 6u);
    EXPECT_EQ(devices.Sink(0).Image(), original);
    EXPECT_EQ(devices.Sink(2).Image(), original);
    for (size_t x = 0; x < devices.link->exchanges.size(); ++x) {
        EXPECT_EQ(devices.link->exchanges[x].size(), x <= 5 ? 3u : 2u) << "exchange " << x;
    }
}

TEST_F(ParallelTest, ARejectionInSegmentOneEndsTheUploadAfterIt) {
    FakeDevices devices(3);
    devices.Sink(0).RejectChunk(5);
    std::vector<uint8_t> image = RandomImage(static_cast<size_t>(kSeg) + 4'000, 3);
    const std::vector<uint8_t> original = image;
    ParaCmdReq req = devices.Request(kVcid, image);
    EXPECT_EQ(devices.Upload(req), kErrFirmChunk);
    EXPECT_EQ(devices.results, (std::vector<int32_t>{kErrFirmChunk, 0, 0}));
    EXPECT_EQ(devices.link->exchanges.size(), 832u);  // segment 2 went to nobody
    const std::vector<uint8_t> first(original.begin(), original.begin() + kSeg);
    EXPECT_EQ(devices.Sink(1).Image(), first);
    EXPECT_EQ(devices.Sink(2).Image(), first);
    EXPECT_EQ(req.cmdLen, kSeg);
}

TEST_F(ParallelTest, EveryDeviceRejectingTheSameChunkEndsTheUpload) {
    FakeDevices devices(3);
    for (int i = 0; i < 3; ++i) devices.Sink(i).RejectChunk(2);
    std::vector<uint8_t> image = RandomImage(10'000, 4);
    ParaCmdReq req = devices.Request(kVcid, image);
    EXPECT_EQ(devices.Upload(req), kErrFirmChunk);
    EXPECT_EQ(devices.results, (std::vector<int32_t>(3, kErrFirmChunk)));
    EXPECT_EQ(devices.link->exchanges.size(), 3u);
    EXPECT_EQ(SockStarted, 0);
}

TEST_F(ParallelTest, ARejectedLastChunkCarriesTheCapitalMessage) {
    FakeDevices devices(2);
    devices.Sink(1).RejectLast();
    std::vector<uint8_t> image = RandomImage(3'000, 5);
    ParaCmdReq req = devices.Request(kVcid, image);
    EXPECT_EQ(devices.Upload(req), kErrFirmChunk);
    EXPECT_STREQ(ErrMsg, "Firm Size or SeqNum is Invalid");
    EXPECT_EQ(devices.results, (std::vector<int32_t>{0, kErrFirmChunk}));
}

TEST_F(ParallelTest, ADeviceThatNeverAnswersEndsTheUploadAtOnce) {
    FakeDevices devices(3);
    devices.link->silentAt[{2, 3}] = true;
    devices.Sink(0).RejectChunk(3);  // its status for that chunk is never examined
    std::vector<uint8_t> image = RandomImage(10'000, 6);
    ParaCmdReq req = devices.Request(kVcid, image);
    EXPECT_EQ(devices.Upload(req), kErrNoResponse);
    EXPECT_STREQ(ErrMsg, "No Response");
    EXPECT_EQ(devices.results, (std::vector<int32_t>{0, 0, kErrNoResponse}));
    EXPECT_EQ(devices.link->exchanges.size(), 4u);
    EXPECT_EQ(SockStarted, 0);
    EXPECT_EQ(devices.link->starts, 1);
    EXPECT_EQ(devices.link->stops, 1);
}

TEST_F(ParallelTest, ADeviceWhoseSendFailsIsLeftOutAndTheUploadStillFails) {
    FakeDevices devices(3);
    devices.link->sendFails[{1, 2}] = 111;  // ECONNREFUSED-like, its buffer keeps status 0
    std::vector<uint8_t> image = RandomImage(10'000, 7);
    const std::vector<uint8_t> original = image;
    ParaCmdReq req = devices.Request(kVcid, image);
    // The exchange leaves the error code at 0 and the failed device's buffer
    // shows status 0: the upload still reports the failure, with its code.
    EXPECT_EQ(devices.Upload(req), 111);
    EXPECT_EQ(devices.results, (std::vector<int32_t>{0, 111, 0}));
    EXPECT_EQ(devices.Sink(0).Image(), original);
    EXPECT_EQ(devices.Sink(2).Image(), original);
    EXPECT_EQ(devices.Sink(1).ChunksTaken(), 2u);
    EXPECT_EQ(devices.link->exchanges[3].size(), 2u);
}

TEST_F(ParallelTest, ADeviceLeftOutByTheHostIsNeverContacted) {
    FakeDevices devices(3);
    devices.results[0] = 77;
    std::vector<uint8_t> image = RandomImage(3'000, 8);
    ParaCmdReq req = devices.Request(kVcid, image);
    EXPECT_EQ(devices.Upload(req), 77);
    EXPECT_EQ(devices.results, (std::vector<int32_t>{77, 0, 0}));
    EXPECT_EQ(devices.Sink(0).ChunksTaken(), 0u);
    EXPECT_TRUE(devices.Sink(1).Complete());
}

TEST_F(ParallelTest, EachDeviceGetsItsOwnCapacityBackAtEveryChunkAndSegment) {
    FakeDevices devices(3);
    const std::vector<int32_t> caps = {300, 120, 64};
    devices.lens = caps;
    std::vector<uint8_t> image = RandomImage(static_cast<size_t>(kSeg) * 2, 9);
    ParaCmdReq req = devices.Request(kVcid, image);
    ASSERT_EQ(devices.Upload(req), 0) << ErrMsg;
    for (int i = 0; i < 3; ++i) {
        const auto& seen = devices.link->capacities[i];
        ASSERT_EQ(seen.size(), 2u * 832u);
        for (int32_t c : seen) ASSERT_EQ(c, caps[static_cast<size_t>(i)]) << "device " << i;
        EXPECT_EQ(devices.lens[static_cast<size_t>(i)], 4);
    }
}

TEST_F(ParallelTest, ACapacityTooSmallForAnAnswerFailsThatDeviceOnly) {
    FakeDevices devices(2);
    devices.lens = {300, 20};
    std::vector<uint8_t> image = RandomImage(3'000, 10);
    ParaCmdReq req = devices.Request(kVcid, image);
    EXPECT_EQ(devices.Upload(req), kErrSockReadShort);
    EXPECT_EQ(devices.results, (std::vector<int32_t>{0, kErrSockReadShort}));
    EXPECT_TRUE(devices.Sink(0).Complete());
}

TEST_F(ParallelTest, CancelBetweenChunksAndDuringAnExchange) {
    {
        SCOPED_TRACE("between chunks");
        // A cancel right after the exchange of data chunk 1 returned.
        FakeDevices devices(3);
        SetErr(4242, "earlier");
        std::vector<uint8_t> image = RandomImage(10'000, 11);
        ParaCmdReq req = devices.Request(kVcid, image);
        // Chunk 2 of the upload is data chunk 1 (no trailer block).
        struct CancelAfter {
            static void DEVCMD_CALL OnChunk(const FirmUpProgress* p, void*) {
                if (p->chunk == 2) ContinueFlag = 0;
            }
        };
        FirmUpProgressSetup(&CancelAfter::OnChunk, nullptr);
        const int rc = devices.Upload(req);
        FirmUpProgressSetup(nullptr, nullptr);
        EXPECT_EQ(rc, kErrCancelled);
        EXPECT_EQ(devices.results, (std::vector<int32_t>(3, kErrCancelled)));
        // Left as the last exchange left it (the engine's final clearing
        // sets the code to 0); the message is the earlier one.
        EXPECT_EQ(ErrCode, 0);
        EXPECT_STREQ(ErrMsg, "earlier");
        EXPECT_EQ(devices.link->exchanges.size(), 2u);
        EXPECT_EQ(SockStarted, 0);
    }
    {
        SCOPED_TRACE("during an exchange");
        FakeDevices devices(3);
        devices.link->cancelDuring[2] = true;
        std::vector<uint8_t> image = RandomImage(10'000, 12);
        ParaCmdReq req = devices.Request(kVcid, image);
        EXPECT_EQ(devices.Upload(req), kErrCancelled);
        EXPECT_EQ(devices.results, (std::vector<int32_t>(3, kErrCancelled)));
        EXPECT_EQ(ErrCode, kErrCancelled);
        EXPECT_EQ(devices.link->exchanges.size(), 3u);
        EXPECT_EQ(SockStarted, 0);
    }
}

TEST_F(ParallelTest, RefusalsWriteTheirCodeIntoEveryEntry) {
    {
        FakeDevices devices(3);
        std::vector<uint8_t> image(1);
        ParaCmdReq req = devices.Request(kVcid, image);
        req.cmdLen = 0;
        EXPECT_EQ(devices.Upload(req), kErrFirmSize);
        EXPECT_STREQ(ErrMsg, "Invalid Firmware Size, 0");
        EXPECT_EQ(devices.results, (std::vector<int32_t>(3, kErrFirmSize)));
        EXPECT_EQ(devices.link->starts, 0);
    }
    {
        FakeDevices devices(2, 0xCD40);
        std::vector<uint8_t> image = RandomImage(6'144, 13);  // a trailer of 2048 bytes
        ParaCmdReq req = devices.Request(0xCD40, image);
        EXPECT_EQ(devices.Upload(req), kErrFirmSize);
        EXPECT_STREQ(ErrMsg, "Invalid Firmware Size, 2048");
        EXPECT_EQ(devices.results, (std::vector<int32_t>(2, kErrFirmSize)));
        EXPECT_TRUE(devices.link->exchanges.empty());
    }
    {
        FakeDevices devices(2);
        devices.link->startFails = 10091;
        std::vector<uint8_t> image = RandomImage(2'000, 14);
        ParaCmdReq req = devices.Request(kVcid, image);
        EXPECT_EQ(devices.Upload(req), 10091);
        EXPECT_EQ(devices.results, (std::vector<int32_t>(2, 10091)));
        EXPECT_EQ(devices.link->stops, 0);
    }
}

TEST_F(ParallelTest, NoDevicesEndsAfterTheFirstChunk) {
    FakeDevices devices(0);
    std::vector<uint8_t> image = RandomImage(10'000, 15);
    ParaCmdReq req = devices.Request(kVcid, image);
    EXPECT_EQ(devices.Upload(req), 0);
    EXPECT_EQ(devices.link->exchanges.size(), 1u);
    EXPECT_EQ(SockStarted, 0);
}

TEST_F(ParallelTest, TrailerSegmentsWithADeviceRejectingTheTrailer) {
    FakeDevices devices(3, 0x6031);
    devices.Sink(2).RejectChunk(0);
    std::vector<uint8_t> image = RandomImage(5'000, 16);
    const std::vector<uint8_t> original = image;
    ParaCmdReq req = devices.Request(0x6031, image);
    EXPECT_EQ(devices.Upload(req), kErrFirmChunk);
    EXPECT_EQ(devices.results, (std::vector<int32_t>{0, 0, kErrFirmChunk}));
    EXPECT_EQ(devices.Sink(0).Image(), original);
    EXPECT_EQ(devices.Sink(2).ChunksTaken(), 1u);
    EXPECT_EQ(devices.link->timeouts.back(), 1000);  // type 2: four times
}

TEST_F(ParallelTest, MoreDevicesThanTheTablesOfSavedCapacitiesHoldAreServed) {
    // 2100 devices (more than the 1024 saved capacities of a multi-segment
    // image, and more than the 2048 stack entries), each with a capacity of
    // its own, over two segments.
    const int n = 2100;
    // The link has no sinks here; the test looks only at capacities, results and answer lengths.
    FakeParaLink link({});
    std::vector<std::vector<uint8_t>> bufs(n, std::vector<uint8_t>(200, 0));
    std::vector<uint8_t*> ptrs;
    std::vector<int32_t> lens, caps, results(n, 0);
    for (int i = 0; i < n; ++i) {
        ptrs.push_back(bufs[static_cast<size_t>(i)].data());
        // Capacities run from 40 to 189, below the 200 bytes of each buffer. Device 97 gets 137
        // and device 194 gets 84, so a value taken from another entry is likely to show.
        caps.push_back(40 + i % 150);
    }
    // caps stays as the reference, since the upload overwrites lens.
    lens = caps;
    std::vector<uint8_t> image = RandomImage(static_cast<size_t>(kSeg) + 1'000, 18);
    ParaCmdReq req{};
    req.vcid = kVcid;
    req.cmd = image.data();
    req.cmdLen = static_cast<int32_t>(image.size());
    req.respList = ptrs.data();
    req.respLenList = lens.data();
    req.timeout = 100;
    req.count = n;
    req.resultList = results.data();
    ParallelUploader uploader(req, link);
    ASSERT_TRUE(uploader.Ready());
    ASSERT_EQ(RunFirmPlan(uploader, req.vcid, req.cmd, &req.cmdLen), 0) << ErrMsg;
    // 832 exchanges for the full segment and one for the remaining 1,000 bytes.
    EXPECT_EQ(link.exchanges.size(), 833u);
    EXPECT_EQ(std::count(results.begin(), results.end(), 0), n);
    EXPECT_EQ(std::count(lens.begin(), lens.end(), 4), n);
    for (int i = 0; i < n; i += 97) {
        const auto& seen = link.capacities[i];
        ASSERT_EQ(seen.size(), 833u);
        for (int32_t c : seen) ASSERT_EQ(c, caps[static_cast<size_t>(i)]) << "device " << i;
    }
}

struct Reports {
    std::vector<FirmUpProgress> calls;
    static void DEVCMD_CALL Record(const FirmUpProgress* p, void* ctx) {
        static_cast<Reports*>(ctx)->calls.push_back(*p);
    }
};

TEST_F(ParallelTest, ProgressCountsTheDevicesThatDropOut) {
    FakeDevices devices(4);
    devices.Sink(3).RejectChunk(1);
    devices.results[1] = 5;  // left out by the host: never counted as taking part
    Reports rec;
    FirmUpProgressSetup(&Reports::Record, &rec);
    std::vector<uint8_t> image = RandomImage(3'000, 17);
    ParaCmdReq req = devices.Request(kVcid, image);
    devices.Upload(req);
    FirmUpProgressSetup(nullptr, nullptr);
    // Device 3 rejected chunk 2 (data chunk 1): the report of chunk 1 counts
    // it, those from chunk 2 on do not.
    EXPECT_EQ(devices.results, (std::vector<int32_t>{0, 5, 0, kErrFirmChunk}));
    ASSERT_EQ(rec.calls.size(), 3u);
    EXPECT_EQ(rec.calls[0].devices, 3);
    EXPECT_EQ(rec.calls[1].devices, 2);
    EXPECT_EQ(rec.calls.back().targets, 4);
    EXPECT_EQ(rec.calls.back().devices, 2);
    EXPECT_EQ(rec.calls.back().chunk, rec.calls.back().chunks);
}

}  // namespace
}  // namespace devcmd
