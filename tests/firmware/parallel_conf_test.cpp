// ParaCmdEther and ParaFirmUp through the exported functions on the
// many-device rig: simulated devices in network namespaces that share one
// IPv4 address, each reached only through the static ARP entry that the
// library points at its hardware address.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/state.h"
#include "devcmd.h"
#include "sim/firmware_sink.h"
#include "tests/support/para_targets.h"
#include "tests/support/rig.h"
#include "tests/support/test_images.h"

namespace {

using devcmd::rig::kSharedIp;
using devcmd::sim::FirmwareSink;

// Sends requests to three simulated devices and checks what each received and what the library
// reported for it. Request ties the fixture's results, lens and buffers to a request, and the
// exported call updates them in place; slot i belongs to device i throughout. A non-zero result
// present before the call leaves that device out, so the arrays have to be reset before a further
// call. Upload tests first attach a FirmwareSink to each device. TearDown then checks that the
// library's sockets are stopped and that no static ARP entry remains.
constexpr int32_t kSeg = 0xD0000;
// A class without trailers: the whole image goes out as data chunks, and the chunk numbers in the
// tests count from 0.
constexpr uint16_t kVcid = 0x1234;
// An answer needs its body plus 30 bytes, so a four-byte upload status takes 34 and fits easily.
// After an upload, a length still at 300 means that no answer to the last chunk was stored for
// that device.
constexpr int32_t kCapacity = 300;

// The device receives the datagram but sends nothing back, so the host runs into its time-out.
devcmd::sim::Action Silent() {
    devcmd::sim::Action a;
    a.kind = devcmd::sim::Action::Kind::kSilent;
    return a;
}

// Three devices and the per-device arrays of one request.
class ThreeDevices : public devcmd::rig::RigTest, protected testsupport::ParaTargets {
  protected:
    devcmd::rig::RigOptions Options() const override { return {.devices = 3}; }

    void SetUp() override {
        devcmd::rig::RigTest::SetUp();
        // A skip or fatal failure in the base SetUp returns from that function only, so it has to
        // be tested here before the rig is used.
        if (IsSkipped() || HasFatalFailure()) return;
        std::vector<MacAddr> targets;
        // Targets follow the device index, which is what lets results, lens, bufs and Sink use one
        // index.
        for (int i = 0; i < rig.Devices(); ++i) targets.push_back(devcmd::rig::DeviceMac(i));
        Reset(targets, 1600, 0x00, kCapacity);
        std::snprintf(ether.remoteIp, sizeof ether.remoteIp, "%s", kSharedIp);
        ether.remotePort = rig.DevicePort();
    }

    // The checks need the rig, so they run before the base TearDown. Tests that plant an ARP entry
    // themselves rely on them to show that the library removed it.
    void TearDown() override {
        if (!IsSkipped()) {
            EXPECT_EQ(devcmd::SockStarted, 0);
            for (const std::string& line : rig.HostNeighbours(kSharedIp))
                EXPECT_EQ(line.find("PERMANENT"), std::string::npos) << "static entry left: " << line;
        }
        devcmd::rig::RigTest::TearDown();
    }

    // A firmware sink for `vcid` on every device.
    void UseSinks(uint16_t vcid) {
        // Appends to sinks, so Sink(i) matches device i only if the list was empty before.
        for (int i = 0; i < rig.Devices(); ++i) {
            sinks.push_back(std::make_unique<FirmwareSink>(vcid));
            sinks.back()->Attach(rig.Device(i).device());
        }
    }
    // Needs UseSinks first; at() throws for an index without a sink.
    FirmwareSink& Sink(int i) { return *sinks.at(static_cast<size_t>(i)); }
    size_t Received(int i) { return rig.Device(i).device().ReceivedCount(); }

    // The retry value counts resends: the default of 1 allows two attempts, and -1 allows none.
    // The command buffer stays the caller's, and an upload may change both its bytes and the
    // request's cmdLen. Set results and lens before calling this, because SetLists attaches them
    // to the request.
    ParaCmdReq Request(uint32_t vcid, uint8_t* cmd, int32_t cmdLen, int32_t timeout = 300,
                       int32_t retry = 1) {
        ParaCmdReq r{};
        r.vcid = vcid;
        r.cmd = cmd;
        r.cmdLen = cmdLen;
        r.retry = retry;
        r.timeout = timeout;
        SetLists(r);
        return r;
    }

    std::vector<std::unique_ptr<FirmwareSink>> sinks;
    EtherParam ether{};
};

// ---------------------------------------------------------------------------
// ParaCmdEther

TEST_F(ThreeDevices, NoAttemptAtAllWithRetryMinusOne) {
    // Plants a static entry for device 2, so that TearDown also covers the clearing when no
    // attempt is made.
    const MacAddr before = devcmd::rig::DeviceMac(2);
    ASSERT_EQ(SetARP(kSharedIp, &before), 1);
    uint8_t body[4] = {1, 2, 3, 4};
    // The 5 leaves device 1 out and survives, while the other two get 90017 although nothing was
    // sent to them.
    results = {0, 5, 0};
    ParaCmdReq req = Request(0x2002, body, 4, 100, -1);
    EXPECT_EQ(ParaCmdEther(&req, &ether), 90017);
    EXPECT_EQ(devcmd::ErrCode, 90017);
    EXPECT_STREQ(GetErr(), "No Response");
    EXPECT_EQ(results, (std::vector<int32_t>{90017, 5, 90017}));
    EXPECT_EQ(lens, std::vector<int32_t>(3, kCapacity));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(rig.Device(i).DatagramCount(), 0u) << i;
}

TEST_F(ThreeDevices, NobodyTakingPartSendsNothingAndStillClearsTheEntry) {
    const MacAddr before = devcmd::rig::DeviceMac(0);
    ASSERT_EQ(SetARP(kSharedIp, &before), 1);
    uint8_t body[4] = {1, 2, 3, 4};
    // Any non-zero value leaves a device out, negative ones and the library's own 91001 included.
    results = {3, -4, 91001};
    ParaCmdReq req = Request(0x2002, body, 4);
    EXPECT_EQ(ParaCmdEther(&req, &ether), 0);
    EXPECT_EQ(devcmd::ErrCode, 0) << "the clearing leaves the code at 0";
    EXPECT_EQ(results, (std::vector<int32_t>{3, -4, 91001}));
    EXPECT_EQ(lens, std::vector<int32_t>(3, kCapacity));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(rig.Device(i).DatagramCount(), 0u) << i;
}

// The handlers cancel in the middle of the exchange and still return an answer, so the cancel has
// to win over good replies. Afterwards the results no longer show which device had been left out.
TEST_F(ThreeDevices, ACancelAfterEveryReplyTurnsEverySlotInto91001) {
    for (int i = 0; i < 3; ++i) {
        rig.Device(i).device().SetHandler(0x2002, [](const devcmd::sim::Command&) {
            OperationCancel();
            return std::vector<uint8_t>{0, 1, 2, 3};
        });
    }
    uint8_t body[4] = {1, 2, 3, 4};
    results = {0, 0, 42};
    ParaCmdReq req = Request(0x2002, body, 4, 500, 2);
    EXPECT_EQ(ParaCmdEther(&req, &ether), 91001);
    EXPECT_EQ(devcmd::ErrCode, 91001);
    EXPECT_EQ(results, std::vector<int32_t>(3, 91001)) << "the excluded slot too";
    EXPECT_EQ(Received(2), 0u);
}

TEST_F(ThreeDevices, AParallelSuccessLeavesTheCodeAtZeroAndTheLastMessage) {
    uint8_t body[4] = {1, 2, 3, 4};
    // A failure with a message of its own, before the exchange.
    uint8_t shortBody[4] = {};
    // Two bytes are below the minimum of four, so the request is refused and its text stays behind
    // as the last message.
    ParaCmdReq bad = Request(0x2002, shortBody, 2);
    ASSERT_EQ(ParaCmdEther(&bad, &ether), 90002);
    EXPECT_EQ(results, std::vector<int32_t>(3, 90002));
    // The refusal put 90002 into every entry. Left there, it would exclude all three devices, and
    // the next call would succeed without sending anything.
    results.assign(3, 0);
    ParaCmdReq req = Request(0x2002, body, 4);
    ASSERT_EQ(ParaCmdEther(&req, &ether), 0);
    EXPECT_EQ(devcmd::ErrCode, 0);
    EXPECT_EQ(results, std::vector<int32_t>(3, 0));
    EXPECT_EQ(lens, std::vector<int32_t>(3, 5));
    const std::string msg = GetErr();
    // Success resets the code but not the text. Which text remains depends on whether a read found
    // the buffer empty during the exchange, so both are accepted.
    EXPECT_TRUE(msg == "No data in Ether Buffer" || msg == "Send Cmd Length (4~1440 byte), 2") << msg;
}

// ---------------------------------------------------------------------------
// ParaFirmUp

TEST_F(ThreeDevices, ADeviceThatNeverAnswersEndsTheUploadBeforeAnyStatusIsRead) {
    UseSinks(kVcid);
    // Chunk 3: device 1 stays silent to both attempts, device 2 rejects it.
    devcmd::sim::Action answer;
    // Three answered datagrams cover chunks 0 to 2, and the two silent ones use up the first
    // attempt and the single resend of chunk 3. That makes the 5 datagrams counted for device 1
    // and the 4 chunks taken by device 0.
    rig.Device(1).device().Script(answer, 3);
    rig.Device(1).device().Script(Silent(), 2);
    Sink(2).RejectChunk(3);
    std::vector<uint8_t> image = RandomImage(20'000, 1);
    ParaCmdReq req = Request(kVcid, image.data(), static_cast<int32_t>(image.size()), 150, 1);
    EXPECT_EQ(ParaFirmUp(&req, &ether), 90017);
    EXPECT_EQ(devcmd::ErrCode, 90017);
    EXPECT_STREQ(GetErr(), "No Response");
    EXPECT_EQ(results, (std::vector<int32_t>{0, 90017, 0}))
        << "device 2 rejected that chunk, but its status is not examined";
    EXPECT_EQ(Sink(2).Rejected(), 1u);
    EXPECT_EQ(Sink(0).ChunksTaken(), 4u);
    EXPECT_EQ(Received(1), 5u);
}

TEST_F(ThreeDevices, ARejectingDeviceIsMarkedAgainAtEveryLaterStatusPass) {
    UseSinks(kVcid);
    // Device 0 is gone (its port refuses, so its receive fails); device 1
    // rejects chunk 2 and is left out from then on, but its buffer keeps the
    // rejecting answer, so every later pass marks it again and leaves 90062
    // as the code the upload ends with.
    rig.Device(0).Stop();
    Sink(1).RejectChunk(2, 0x44);
    std::vector<uint8_t> image = RandomImage(20'000, 2);
    const std::vector<uint8_t> original = image;
    ParaCmdReq req = Request(kVcid, image.data(), static_cast<int32_t>(image.size()));
    // One code stands for the whole upload, even though device 2 received its full image; only the
    // results tell the devices apart.
    EXPECT_EQ(ParaFirmUp(&req, &ether), 90062);
    EXPECT_EQ(devcmd::ErrCode, 90062);
    EXPECT_STREQ(GetErr(), "Firm Size or SeqNum is Invalid");
    EXPECT_EQ(results, (std::vector<int32_t>{ECONNREFUSED, 90062, 0}));
    EXPECT_EQ(Sink(1).ChunksTaken(), 3u);
    EXPECT_TRUE(Sink(2).Image() == original);
    // Capacities are put back before each chunk, for devices left out too, so device 1 shows 300
    // again and not the 4 of its rejecting answer.
    EXPECT_EQ(lens, (std::vector<int32_t>{kCapacity, kCapacity, 4}));
}

TEST_F(ThreeDevices, ADeviceLeftOutByTheHostIsNeverContactedButItsBufferIsRead) {
    UseSinks(kVcid);
    results = {0, 77, 55};
    bufs[1][0] = 0x00;  // its buffer shows an accepting status
    bufs[2][0] = 0x5A;  // its buffer shows a rejecting one
    std::vector<uint8_t> image = RandomImage(5'000, 3);
    const std::vector<uint8_t> original = image;
    ParaCmdReq req = Request(kVcid, image.data(), static_cast<int32_t>(image.size()));
    EXPECT_EQ(ParaFirmUp(&req, &ether), 90062);
    // The status is the first byte of each buffer, whether or not the device took part. Zero
    // leaves the host's 77 alone, while 0x5A replaces the 55 with 90062 and also decides the
    // result of the upload, although device 0 accepted everything.
    EXPECT_EQ(results, (std::vector<int32_t>{0, 77, 90062}));
    EXPECT_EQ(Received(1), 0u);
    EXPECT_EQ(Received(2), 0u);
    EXPECT_TRUE(Sink(0).Image() == original);
    EXPECT_EQ(lens, (std::vector<int32_t>{4, kCapacity, kCapacity}));
}

TEST_F(ThreeDevices, ARejectedLastChunkCarriesTheCapitalMessageToo) {
    UseSinks(kVcid);
    // No later chunk follows to put the capacities back, so all three lengths stay at 4 and the
    // rejecting status can still be read from the buffer.
    Sink(2).RejectLast(0, 0x21);
    std::vector<uint8_t> image = RandomImage(5'000, 4);
    const std::vector<uint8_t> original = image;
    ParaCmdReq req = Request(kVcid, image.data(), static_cast<int32_t>(image.size()));
    EXPECT_EQ(ParaFirmUp(&req, &ether), 90062);
    EXPECT_STREQ(GetErr(), "Firm Size or SeqNum is Invalid");
    EXPECT_EQ(results, (std::vector<int32_t>{0, 0, 90062}));
    EXPECT_EQ(lens, std::vector<int32_t>(3, 4)) << "each holds its last answer's length";
    EXPECT_EQ(bufs[2][0], 0x21);
    EXPECT_TRUE(Sink(0).Image() == original);
    EXPECT_TRUE(Sink(1).Image() == original);
    EXPECT_EQ(req.cmdLen, 5000);
}

TEST_F(ThreeDevices, EachCapacityIsRestoredBeforeEveryChunkAndSegment) {
    // 34 bytes hold exactly one answer datagram: a length left behind by an
    // earlier answer would fail the next chunk.
    UseSinks(kVcid);
    lens = {34, 300, 1472};
    // With kSeg at 851,968 bytes, this image goes out as one full segment and a second one of
    // 3,000 bytes.
    std::vector<uint8_t> image = RandomImage(static_cast<size_t>(kSeg) + 3'000, 5);
    // The upload changes the host's buffer, so the sinks are compared with a copy taken
    // beforehand.
    const std::vector<uint8_t> original = image;
    ParaCmdReq req = Request(kVcid, image.data(), static_cast<int32_t>(image.size()));
    ASSERT_EQ(ParaFirmUp(&req, &ether), 0) << GetErr();
    EXPECT_EQ(results, std::vector<int32_t>(3, 0));
    EXPECT_EQ(lens, std::vector<int32_t>(3, 4));
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(Sink(i).Image() == original) << i;
    // After several segments the request describes the last one only: cmdLen is its length, and
    // its bytes now stand at the front of the buffer. A host has to restore both before sending
    // the same image again.
    EXPECT_EQ(req.cmdLen, 3000);
    EXPECT_EQ(0, std::memcmp(image.data(), original.data() + kSeg, 3000));
}

TEST_F(ThreeDevices, RefusalsWriteTheirCodeIntoEveryEntryAndSendNothing) {
    struct Case {
        const char* name;
        uint32_t vcid;
        size_t size;
        int32_t cmdLen;
        const char* message;
    };
    // The third image splits into 4,096 main and 2,048 trailer bytes. A trailer block may hold
    // 1,024, so the message names the trailer's length and not the image's size.
    const Case cases[] = {
        {"empty image", kVcid, 16, 0, "Invalid Firmware Size, 0"},
        {"negative size", kVcid, 16, -1, "Invalid Firmware Size, -1"},
        {"a trailer too long for its chunk", 0x6031, 4096 + 2048, 4096 + 2048, "Invalid Firmware Size, 2048"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A refusal also overwrites the 7 of the device left out, whereas a missing answer leaves
        // such an entry alone.
        results = {0, 0, 7};
        std::vector<uint8_t> image = RandomImage(c.size, 6);
        ParaCmdReq req = Request(c.vcid, image.data(), c.cmdLen);
        EXPECT_EQ(ParaFirmUp(&req, &ether), 90061);
        EXPECT_EQ(devcmd::ErrCode, 90061);
        EXPECT_STREQ(GetErr(), c.message);
        EXPECT_EQ(results, std::vector<int32_t>(3, 90061));
        EXPECT_EQ(lens, std::vector<int32_t>(3, kCapacity));
    }
    for (int i = 0; i < 3; ++i) EXPECT_EQ(rig.Device(i).DatagramCount(), 0u) << i;
}

TEST_F(ThreeDevices, EveryDeviceRejectingTheTrailerEndsTheSegmentThere) {
    UseSinks(0x6031);
    // The 5,000 bytes split into 4,096 and a trailer of 904, and the trailer travels first, as
    // chunk 0. Once all three devices have rejected it nobody is left to address, so no data chunk
    // follows.
    for (int i = 0; i < 3; ++i) Sink(i).RejectChunk(0);
    std::vector<uint8_t> image = RandomImage(5'000, 7);
    ParaCmdReq req = Request(0x6031, image.data(), static_cast<int32_t>(image.size()));
    EXPECT_EQ(ParaFirmUp(&req, &ether), 90062);
    EXPECT_STREQ(GetErr(), "Firm Size or SeqNum is Invalid");
    EXPECT_EQ(results, std::vector<int32_t>(3, 90062));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(Received(i), 1u) << "only the trailer chunk";
    // The request's length has already been cut to the main part when the upload ends.
    EXPECT_EQ(req.cmdLen, 4096);
}

TEST_F(ThreeDevices, TrailerSegmentsOfBothClassesReachEveryDevice) {
    struct Case {
        uint16_t vcid;
        size_t size;
        int type;
        size_t trailer;
    };
    // The first image splits into 4,096 + 904 bytes and the second into 65,536 + 256, one for each
    // trailer header type.
    for (const Case c : {Case{0x6031, 5'000, 2, 904}, Case{0xCD42, 65'792, 4, 256}}) {
        SCOPED_TRACE(c.vcid);
        // Without this, Sink(i) would still return the sinks of the first row.
        sinks.clear();
        UseSinks(c.vcid);
        results.assign(3, 0);
        // The first upload leaves 4 in each entry, too small a capacity for any answer of the
        // second.
        lens.assign(3, kCapacity);
        std::vector<uint8_t> image = RandomImage(c.size, 8);
        const std::vector<uint8_t> original = image;
        ParaCmdReq req = Request(c.vcid, image.data(), static_cast<int32_t>(image.size()));
        ASSERT_EQ(ParaFirmUp(&req, &ether), 0) << GetErr();
        for (int i = 0; i < 3; ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(Sink(i).Violations(), std::vector<std::string>{});
            ASSERT_EQ(Sink(i).Segments().size(), 1u);
            EXPECT_EQ(Sink(i).Segments()[0].headerType, c.type);
            EXPECT_EQ(Sink(i).Segments()[0].trailer.size(), c.trailer);
            // The sink's image covers the main part and the trailer together, so this also proves
            // that they were split at the right place.
            EXPECT_TRUE(Sink(i).Image() == original);
        }
        EXPECT_EQ(req.cmdLen, static_cast<int32_t>(c.size - c.trailer));
    }
}

}  // namespace
