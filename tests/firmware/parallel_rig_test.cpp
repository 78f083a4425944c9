// ParaFirmUp on the many-device rig: devices in network namespaces that all
// hold one IPv4 address, each steered to by a static ARP entry, each with a
// firmware sink that stores what it received.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/state.h"
#include "devcmd.h"
#include "firmware/image.h"
#include "firmware/parallel_uploader.h"
#include "firmware/progress.h"
#include "sim/firmware_sink.h"
#include "tests/support/library_state.h"
#include "tests/support/para_targets.h"
#include "tests/support/rig.h"
#include "tests/support/test_images.h"

namespace devcmd {
namespace {

using rig::kSharedIp;

// The tests below give a full segment 832 chunks of 1024 bytes, which makes kSeg 851,968 bytes. An
// image one byte longer needs a second segment.
constexpr int32_t kSeg = kFirmSegmentMax;
constexpr uint16_t kVcid = 0x1234;

// The rig's devices with a sink each, and the request's per-device arrays.
class ParaRig : public rig::RigTest, protected testsupport::ParaTargets {
  protected:
    void SetUp() override {
        rig::RigTest::SetUp();
        // A skip or fatal failure in the base SetUp only returns from that function, so it has to
        // be checked here before the devices are touched.
        if (IsSkipped() || HasFatalFailure()) return;
        std::vector<MacAddr> targets;
        // Sinks and MAC addresses are added in the same order, so index i means the same device in
        // Sink(i), rig.Device(i), results and lens.
        for (int i = 0; i < rig.Devices(); ++i) {
            sinks.push_back(std::make_unique<sim::FirmwareSink>(kVcid));
            sinks.back()->Attach(rig.Device(i).device());
            targets.push_back(rig::DeviceMac(i));
        }
        Reset(targets, 300, 0, 300);
        std::memset(&ether, 0, sizeof ether);
        std::snprintf(ether.remoteIp, sizeof ether.remoteIp, "%s", kSharedIp);
        ether.remotePort = rig.DevicePort();
        testsupport::ResetLibraryState();
    }

    void TearDown() override {
        if (!IsSkipped()) {
            // Every way out leaves the sockets library released and no
            // static entry for the shared address behind.
            EXPECT_EQ(SockStarted, 0);
            for (const std::string& line : rig.HostNeighbours(kSharedIp)) {
                EXPECT_EQ(line.find("PERMANENT"), std::string::npos) << line;
            }
        }
        rig::RigTest::TearDown();
    }

    // The request only points into the image and the fixture's arrays, so both must outlive the
    // upload. An upload also changes cmdLen and the lists, so build a new request for each one.
    ParaCmdReq Request(std::vector<uint8_t>& image, int32_t timeout = 300, int32_t retry = 1) {
        ParaCmdReq r{};
        r.vcid = kVcid;
        r.cmd = image.data();
        r.cmdLen = static_cast<int32_t>(image.size());
        r.retry = retry;
        r.timeout = timeout;
        SetLists(r);
        return r;
    }

    sim::FirmwareSink& Sink(int i) { return *sinks[static_cast<size_t>(i)]; }

    // Each sink is allocated on its own and keeps its address while the vector grows, after it has
    // already been attached to its device.
    std::vector<std::unique_ptr<sim::FirmwareSink>> sinks;
    EtherParam ether{};
};

class EightDevices : public ParaRig {
  protected:
    rig::RigOptions Options() const override { return {.devices = 8}; }
};

// With three devices, one can drop out while two others show whether the upload goes on without
// it.
class ThreeDevices : public ParaRig {
  protected:
    rig::RigOptions Options() const override { return {.devices = 3}; }
};

TEST_F(EightDevices, EveryDeviceStoresTheImageOfOneAndOfTwoSegments) {
    // 20,000 bytes make 20 chunks in one segment; the second size fills the 832 chunks of segment
    // 1 and puts those 20 in segment 2.
    for (size_t size : {static_cast<size_t>(20'000), static_cast<size_t>(kSeg) + 20'000}) {
        SCOPED_TRACE(size);
        for (auto& s : sinks) s->Reset();
        std::fill(results.begin(), results.end(), 0);
        // lens is both input and output: the capacity goes in and the length of the last answer
        // comes out. Without this refill the second pass would start with capacities of 4.
        std::fill(lens.begin(), lens.end(), 300);
        std::vector<uint8_t> image = RandomImage(size, 1);
        // The request hands the upload a writable pointer to image, so the stored bytes are
        // compared with a copy taken beforehand.
        const std::vector<uint8_t> original = image;
        ParaCmdReq req = Request(image);
        const auto t0 = std::chrono::steady_clock::now();
        ASSERT_EQ(ParaFirmUp(&req, &ether), 0) << GetErr();
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
                .count();
        RecordProperty("upload_ms_" + std::to_string(size), static_cast<int>(ms));
        for (int i = 0; i < 8; ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(results[static_cast<size_t>(i)], 0);
            EXPECT_EQ(Sink(i).Violations(), std::vector<std::string>{});
            EXPECT_EQ(Sink(i).Resends(), 0u);
            EXPECT_TRUE(Sink(i).Image() == original) << "device " << i << " stored another image";
            EXPECT_EQ(lens[static_cast<size_t>(i)], 4);
        }
    }
}

TEST_F(ThreeDevices, ADeviceRejectingDataChunkFiveGetsNothingMore) {
    // Chunks are counted from 0, so refusing chunk 5 means the device receives chunks 0 to 5, the
    // six counted below, out of 20.
    Sink(1).RejectChunk(5);
    std::vector<uint8_t> image = RandomImage(20'000, 2);
    const std::vector<uint8_t> original = image;
    ParaCmdReq req = Request(image);
    // One failed device decides the return value even though the other two end with the complete
    // image.
    EXPECT_EQ(ParaFirmUp(&req, &ether), kErrFirmChunk);
    EXPECT_STREQ(GetErr(), "Firm Size or SeqNum is Invalid");
    EXPECT_EQ(results, (std::vector<int32_t>{0, kErrFirmChunk, 0}));
    EXPECT_EQ(rig.Device(1).device().ReceivedCount(), 6u);
    EXPECT_TRUE(Sink(0).Image() == original);
    EXPECT_TRUE(Sink(2).Image() == original);
}

TEST_F(ThreeDevices, ARejectionInSegmentOneSendsSegmentTwoToNobody) {
    Sink(2).RejectChunk(5);
    std::vector<uint8_t> image = RandomImage(static_cast<size_t>(kSeg) + 5'000, 3);
    // Only the first kSeg bytes can arrive: the healthy devices finish the segment in which the
    // refusal happened, but the next one is not started.
    const std::vector<uint8_t> first(image.begin(), image.begin() + kSeg);
    ParaCmdReq req = Request(image);
    EXPECT_EQ(ParaFirmUp(&req, &ether), kErrFirmChunk);
    EXPECT_EQ(results, (std::vector<int32_t>{0, 0, kErrFirmChunk}));
    EXPECT_TRUE(Sink(0).Image() == first);
    EXPECT_TRUE(Sink(1).Image() == first);
    EXPECT_EQ(rig.Device(0).device().ReceivedCount(), 832u);
    // The upload writes the length back through the request; stopping after segment 1 leaves that
    // segment's length, not the size of the whole image.
    EXPECT_EQ(req.cmdLen, kSeg);
}

TEST_F(ThreeDevices, ADeviceThatNeverAnswersEndsTheUpload) {
    // Device 1 answers three chunks, then stays silent to both attempts of
    // the fourth.
    sim::Action answer;
    sim::Action silent;
    silent.kind = sim::Action::Kind::kSilent;
    // A default Action is a normal answer. The two silent entries match retry 1, which allows a
    // first attempt and one repeat; with a single one the repeat would be answered.
    rig.Device(1).device().Script(answer, 3);
    rig.Device(1).device().Script(silent, 2);
    std::vector<uint8_t> image = RandomImage(20'000, 4);
    ParaCmdReq req = Request(image, 200, 1);
    EXPECT_EQ(ParaFirmUp(&req, &ether), kErrNoResponse);
    EXPECT_STREQ(GetErr(), "No Response");
    EXPECT_EQ(results, (std::vector<int32_t>{0, kErrNoResponse, 0}));
    // The other devices had already taken the fourth chunk when the silence ended the upload for
    // everybody, so they stop at 4 of 20 and keep result 0. A refusal, by contrast, drops only the
    // device concerned.
    EXPECT_EQ(Sink(0).ChunksTaken(), 4u);
    EXPECT_EQ(Sink(2).ChunksTaken(), 4u);
}

TEST_F(ThreeDevices, ADeviceWhoseTransportFailsIsLeftOutWhileTheOthersFinish) {
    // Device 0 gone from its namespace (its port unreachable: the receive on
    // its socket fails with ECONNREFUSED); device 2 answers a datagram longer
    // than any frame (90048).
    rig.Device(0).Stop();
    sim::Action answer;
    sim::Action oversize;
    oversize.kind = sim::Action::Kind::kOversize;
    rig.Device(2).device().Script(answer, 2);
    // Two normal answers come first, so the oversized one belongs to the third chunk. The sink has
    // taken that chunk by then, hence the count of 3 below.
    rig.Device(2).device().Script(oversize);
    std::vector<uint8_t> image = RandomImage(20'000, 5);
    const std::vector<uint8_t> original = image;
    ParaCmdReq req = Request(image, 300, 1);
    const int rc = ParaFirmUp(&req, &ether);
    EXPECT_NE(rc, 0) << "failed devices must fail the upload";
    // Two devices fail with different codes, and the upload returns that of the first failed entry
    // in list order.
    EXPECT_EQ(rc, results[0]);
    EXPECT_EQ(results[0], ECONNREFUSED) << GetErr();
    EXPECT_NE(results[0], 0);
    EXPECT_EQ(results[1], 0);
    EXPECT_EQ(results[2], kErrSockReadShort);
    EXPECT_TRUE(Sink(1).Image() == original);
    EXPECT_EQ(Sink(2).ChunksTaken(), 3u);
}

TEST_F(ThreeDevices, EachDeviceKeepsItsOwnCapacity) {
    // Each capacity must be put back before every chunk. Device 2, for example, offers 40 and gets
    // 4 back; passing that 4 on to the next chunk would leave no room for an answer.
    lens = {300, 100, 40};
    std::vector<uint8_t> image = RandomImage(static_cast<size_t>(kSeg) + 3'000, 6);
    const std::vector<uint8_t> original = image;
    ParaCmdReq req = Request(image);
    ASSERT_EQ(ParaFirmUp(&req, &ether), 0) << GetErr();
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(Sink(i).Image() == original) << i;
    EXPECT_EQ(lens, (std::vector<int32_t>{4, 4, 4}));
    // A buffer too small for any answer frame fails that device only.
    for (auto& s : sinks) s->Reset();
    lens = {300, 20, 300};
    std::fill(results.begin(), results.end(), 0);
    std::vector<uint8_t> small = RandomImage(5'000, 7);
    const std::vector<uint8_t> smallOriginal = small;
    ParaCmdReq req2 = Request(small);
    EXPECT_EQ(ParaFirmUp(&req2, &ether), kErrSockReadShort);
    EXPECT_EQ(results, (std::vector<int32_t>{0, kErrSockReadShort, 0}));
    EXPECT_TRUE(Sink(0).Image() == smallOriginal);
}

TEST_F(ThreeDevices, TheSegmentFunctionOnItsOwn) {
    std::vector<uint8_t> image = RandomImage(5'000, 10);
    const std::vector<uint8_t> original = image;
    ParaCmdReq req = Request(image);
    // This calls the segment step directly. The 5,000 bytes fit in one segment, so a single call
    // carries the whole image.
    ASSERT_EQ(ParaFirmUpSegment(&req, &ether, -1, nullptr, 0), 0) << GetErr();
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(Sink(i).Image() == original) << i;
        EXPECT_EQ(Sink(i).Segments().at(0).headerType, 0);
    }
}

// The host's progress callback through the C interface: one call per chunk
// exchange, the devices still taking part, and a device that drops out.
std::vector<FirmUpProgress> UploadWithProgress(ParaCmdReq& req, const EtherParam& ether, int* rc) {
    std::vector<FirmUpProgress> calls;
    // The lambda captures nothing, as a plain C callback requires, and reaches the vector through
    // ctx. It stores a copy of the record, not the pointer it was given.
    FirmUpProgressSetup([](const FirmUpProgress* p,
                           void* ctx) { static_cast<std::vector<FirmUpProgress>*>(ctx)->push_back(*p); },
                        &calls);
    *rc = ParaFirmUp(&req, &ether);
    // The callback must be removed before returning, because its context points at a local of this
    // function.
    FirmUpProgressSetup(nullptr, nullptr);
    return calls;
}

TEST_F(ThreeDevices, TheHostSeesEveryChunkAndTheDevicesStillTakingPart) {
    Sink(1).RejectChunk(5);
    std::vector<uint8_t> image = RandomImage(static_cast<size_t>(kSeg) + 3'000, 11);
    ParaCmdReq req = Request(image);
    int rc = -1;
    const std::vector<FirmUpProgress> calls = UploadWithProgress(req, ether, &rc);
    EXPECT_EQ(rc, kErrFirmChunk);
    EXPECT_EQ(results, (std::vector<int32_t>{0, kErrFirmChunk, 0}));
    // The plan holds 832 chunks of segment 1 and 3 of segment 2; a device
    // that failed in segment 1 ends the upload after it.
    ASSERT_EQ(calls.size(), 832u);
    EXPECT_EQ(rig.Device(0).device().ReceivedCount(), 832u);
    for (size_t k = 0; k < calls.size(); ++k) {
        const FirmUpProgress& p = calls[k];
        SCOPED_TRACE(k);
        EXPECT_EQ(p.size, sizeof(FirmUpProgress));
        EXPECT_EQ(p.chunk, static_cast<int32_t>(k + 1));
        EXPECT_EQ(p.chunks, 835);
        EXPECT_EQ(p.bytesTotal, kSeg + 3'000);
        // The last call, k = 831, reports 832 * 1024 = 851,968 bytes, exactly segment 1.
        EXPECT_EQ(p.bytesDone, static_cast<int64_t>(k + 1) * 1024);
        EXPECT_EQ(p.segment, 1);
        EXPECT_EQ(p.segments, 2);
        EXPECT_EQ(p.targets, 3);
        // Device 1 refuses chunk 5 (the sixth): two devices from then on.
        EXPECT_EQ(p.devices, k < 5 ? 3 : 2);
        EXPECT_EQ(p.resends, 0);
        if (HasFailure()) break;
    }
}

// The upload holds the shared address for its whole chunk stream; the
// host's progress callback runs on the same thread between two chunks and
// may steer that address itself without waiting for its own thread.
TEST_F(ThreeDevices, TheProgressCallbackMaySteerTheSharedAddressItself) {
    struct Nested {
        const EtherParam* ether;
        int calls = 0;
        int rc = -1;
    } nested{&ether};
    FirmUpProgressSetup(
        [](const FirmUpProgress* p, void* ctx) {
            auto* n = static_cast<Nested*>(ctx);
            // The chunk number starts at 1 here, so the command goes out once, after the third of
            // six chunks, with more of the upload still to follow.
            if (p->chunk != 3) return;
            ++n->calls;
            std::vector<uint8_t> cmd = {1, 2, 3, 4};
            // The nested command has its own target lists, so its answer and result do not
            // overwrite those of the running upload.
            testsupport::ParaTargets device2;
            device2.Reset({rig::DeviceMac(2)}, 64, 0, 64);
            ParaCmdReq r{};
            r.vcid = 0x1234;
            r.cmd = cmd.data();
            r.cmdLen = static_cast<int32_t>(cmd.size());
            r.retry = 1;
            r.timeout = 300;
            device2.SetLists(r);
            n->rc = ParaCmdEther(&r, n->ether);
        },
        &nested);
    std::vector<uint8_t> image = RandomImage(6'000, 12);
    const std::vector<uint8_t> original = image;
    ParaCmdReq req = Request(image);
    const int rc = ParaFirmUp(&req, &ether);
    // This comes before the ASSERT, which may leave the function while the callback still points
    // at the local nested.
    FirmUpProgressSetup(nullptr, nullptr);
    ASSERT_EQ(rc, 0) << GetErr();
    EXPECT_EQ(nested.calls, 1);
    EXPECT_EQ(nested.rc, 0) << "the command from the callback reached device 2";
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(Sink(i).Image() == original) << i;
}

TEST_F(ThreeDevices, ACancelBetweenChunksLeavesTheErrorStateAlone) {
    // Chunk 4 of the upload is data chunk 3 (no trailer block).
    struct CancelAfter {
        static void DEVCMD_CALL OnChunk(const FirmUpProgress* p, void*) {
            if (p->chunk == 4) OperationCancel();
        }
    };
    FirmUpProgressSetup(&CancelAfter::OnChunk, nullptr);
    std::vector<uint8_t> image = RandomImage(20'000, 8);
    ParaCmdReq req = Request(image);
    const int32_t codeBefore = -1;
    SetErr(codeBefore, "before");
    const int rc = ParaFirmUp(&req, &ether);
    FirmUpProgressSetup(nullptr, nullptr);
    EXPECT_EQ(rc, kErrCancelled);
    EXPECT_EQ(results, (std::vector<int32_t>(3, kErrCancelled)));
    EXPECT_NE(ErrCode, kErrCancelled);
    EXPECT_EQ(Sink(0).ChunksTaken(), 4u);
}

TEST_F(ThreeDevices, ACancelDuringAnExchangeEndsItWith91001) {
    // The delay of 600 stays below the timeout of 2000, and retry 0 allows no repeat, so the
    // upload is still waiting for this answer when the cancel arrives.
    Sink(0).DelayChunk(3, 600);
    std::vector<uint8_t> image = RandomImage(20'000, 9);
    ParaCmdReq req = Request(image, 2000, 0);
    std::atomic<bool> done{false};
    std::thread canceller([&] {
        while (!done && Sink(0).ChunksTaken() < 4) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        OperationCancel();
    });
    const int rc = ParaFirmUp(&req, &ether);
    done = true;
    canceller.join();
    EXPECT_EQ(rc, kErrCancelled);
    EXPECT_EQ(ErrCode, kErrCancelled);
    EXPECT_EQ(results, (std::vector<int32_t>(3, kErrCancelled)));
}

}  // namespace
}  // namespace devcmd
