// The dry run's plan against what a device received: `devcmd --json firmup
// --dry-run` prints the plan, the library uploads the same image to a
// simulated device over UDP, and every segment the device's firmware sink
// took must be the one the plan showed (number, header type and length,
// trailer, chunk count and CRC-32), in the order shown, and nothing else.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "devcmd.h"
#include "sim/firmware_sink.h"
#include "sim/udp_device.h"
#include "tests/support/tool_process.h"

namespace devcmd::tooltest {
namespace {

using tool::Json;

// A large image of a trailer class: its main length at offset 32, then a
// trailer region of `region` bytes.
std::vector<uint8_t> LargeImage(uint32_t mainLen, size_t region, uint32_t seed) {
    std::vector<uint8_t> v = MakeImage(mainLen + region, seed);
    v[0] = 0x01;
    const uint32_t h = mainLen - 4;
    v[32] = static_cast<uint8_t>(h);
    v[33] = static_cast<uint8_t>(h >> 8);
    v[34] = static_cast<uint8_t>(h >> 16);
    return v;
}

uint32_t Hex(const std::string& text) {
    return static_cast<uint32_t>(std::stoul(text, nullptr, 16));
}

TEST(DryRunPlan, IsWhatTheSimulatedDeviceReceives) {
    struct Case {
        const char* name;
        uint16_t vcid;
        std::vector<uint8_t> image;
    };
    const Case cases[] = {
        {"single segment, type 0", 0xCD20, MakeImage(2500, 1)},
        {"single segment, type 3", 0xCD13, MakeImage(4096, 2)},
        {"single segment with a trailer, type 4", 0xCD45, MakeImage(65'792, 3)},
        {"two segments with two trailers, type 2", 0x6030, LargeImage(0xE0000, 512, 4)},
        {"three segments, type 1", 0xCD20, MakeImage(2 * 0xD0000 + 10, 5)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        ASSERT_TRUE(WriteFile(dir.File("fw.bin"), c.image));
        char vcid[8];
        std::snprintf(vcid, sizeof vcid, "0x%04x", c.vcid);
        const ToolRun r = RunTool({"--json", "firmup", dir.File("fw.bin"), "--vcid", vcid, "--dry-run"});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        const Json doc = r.JsonOut();
        const Json& plan = doc["plan"];
        ASSERT_TRUE(plan.IsObject()) << r.out;

        sim::UdpDevice dev;
        ASSERT_TRUE(dev.Start("127.0.0.1", 0));
        sim::FirmwareSink sink(c.vcid);
        sink.Attach(dev.device());
        EtherParam ep{};
        std::snprintf(ep.localIp, sizeof ep.localIp, "127.0.0.1");
        std::snprintf(ep.remoteIp, sizeof ep.remoteIp, "127.0.0.1");
        ep.remotePort = dev.Port();
        std::vector<uint8_t> image = c.image;
        uint8_t resp[64] = {};
        CmdReq req{};
        req.vcid = c.vcid;
        req.cmd = image.data();
        req.cmdLen = static_cast<int32_t>(image.size());
        req.resp = resp;
        req.respLen = sizeof resp;
        req.retry = 2;
        req.timeout = 1000;
        ASSERT_EQ(FirmUp(&req, &ep), 0) << GetErr();
        EXPECT_EQ(sink.Violations(), std::vector<std::string>{});

        // Every chunk command the device took, in order, with the body length
        // the plan's header length gives.
        const std::vector<sim::Command> got = dev.device().Received();
        const std::vector<sim::FirmwareSink::Segment> segs = sink.Segments();
        ASSERT_EQ(segs.size(), plan["segments"].Size());
        EXPECT_EQ(static_cast<int64_t>(got.size()), plan["totalChunks"].AsInt());
        EXPECT_EQ(static_cast<int64_t>(sink.ChunksTaken()), plan["totalChunks"].AsInt());
        size_t chunk = 0;
        int64_t bytes = 0;
        for (size_t k = 0; k < segs.size(); ++k) {
            SCOPED_TRACE("segment " + std::to_string(k + 1));
            const Json& p = plan["segments"][k];
            const sim::FirmwareSink::Segment& s = segs[k];
            EXPECT_TRUE(s.complete);
            EXPECT_EQ(s.headerType, p["headerType"].AsInt());
            // 8-byte headers carry no number; the sink then shows -1.
            EXPECT_EQ(s.number, p["headerLength"].AsInt() == 16 ? p["number"].AsInt() : -1);
            EXPECT_EQ(static_cast<int64_t>(s.data.size()), p["size"].AsInt());
            EXPECT_EQ(static_cast<int64_t>(s.trailer.size()), p["trailerLength"].AsInt());
            EXPECT_EQ(s.crc, Hex(p["crc32"].AsString()));
            const int64_t offset = p["imageOffset"].AsInt();
            EXPECT_TRUE(std::equal(s.data.begin(), s.data.end(), c.image.begin() + offset));
            for (int64_t i = 0; i < p["chunks"].AsInt(); ++i, ++chunk) {
                ASSERT_LT(chunk, got.size());
                EXPECT_EQ(got[chunk].vcid, c.vcid);
                EXPECT_EQ(static_cast<int64_t>(got[chunk].body.size()), p["headerLength"].AsInt() + 1024);
            }
            bytes += static_cast<int64_t>(s.data.size() + s.trailer.size());
        }
        EXPECT_EQ(chunk, got.size());
        EXPECT_EQ(bytes, plan["totalBytes"].AsInt());
    }
}

}  // namespace
}  // namespace devcmd::tooltest
