// The simulator's store writes an upload's file only once the upload is
// over. An image whose last segment is full may go on with another segment
// of the same upload, so its file waits until no chunk has come for a
// while (or until the run ends); a reader that waits for the file must
// never take the first of two segments for the image.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "devcmd.h"
#include "tool_process.h"
#include "tools/sim_rig.h"

namespace devcmd::tooltest {
namespace {

constexpr uint16_t kVcid = 0xcd20;

std::vector<uint8_t> Pattern(size_t size, uint32_t seed) {
    std::vector<uint8_t> v(size);
    uint32_t x = seed;
    for (uint8_t& b : v) {
        x = x * 1664525u + 1013904223u;
        b = static_cast<uint8_t>(x >> 24);
    }
    return v;
}

int Upload(std::vector<uint8_t> image, uint16_t port) {
    EtherParam ep{};
    std::snprintf(ep.localIp, sizeof ep.localIp, "127.0.0.1");
    std::snprintf(ep.remoteIp, sizeof ep.remoteIp, "127.0.0.1");
    ep.remotePort = port;
    uint8_t resp[64] = {};
    CmdReq req{};
    req.vcid = kVcid;
    req.cmd = image.data();
    req.cmdLen = static_cast<int32_t>(image.size());
    req.resp = resp;
    req.respLen = sizeof resp;
    req.retry = 2;
    req.timeout = 1000;
    return FirmUp(&req, &ep);
}

TEST(SimStore, AnUploadThatMayGoOnIsStoredOnlyOnceTheChunksStop) {
    TempDir dir;
    tool::SimRig rig;
    tool::SimConfig config;
    config.udpPort = 0;
    config.firmwareVcids = {kVcid};
    config.storeDir = dir.Path();
    std::string why;
    ASSERT_TRUE(rig.Start(config, &why)) << why;
    const uint16_t port = rig.Udp()->Port();

    // One full segment: another one could follow.
    const std::vector<uint8_t> full = Pattern(0xD0000, 3);
    ASSERT_EQ(Upload(full, port), 0) << GetErr();
    EXPECT_EQ(rig.StoreImages(), std::vector<std::string>{});
    EXPECT_FALSE(ReadFile(dir.File("udp-cd20-1.bin")));
    usleep(1200 * 1000);
    EXPECT_EQ(rig.StoreImages(), std::vector<std::string>{dir.File("udp-cd20-1.bin")});
    EXPECT_EQ(ReadFile(dir.File("udp-cd20-1.bin")), full);

    // A segment shorter than the maximum ends its upload: stored at once.
    const std::vector<uint8_t> small = Pattern(3000, 4);
    ASSERT_EQ(Upload(small, port), 0) << GetErr();
    EXPECT_EQ(rig.StoreImages(), std::vector<std::string>{dir.File("udp-cd20-2.bin")});
    EXPECT_EQ(ReadFile(dir.File("udp-cd20-2.bin")), small);

    // At the end of a run nothing is on its way any more.
    ASSERT_EQ(Upload(full, port), 0) << GetErr();
    EXPECT_EQ(rig.StoreImages(true), std::vector<std::string>{dir.File("udp-cd20-3.bin")});
    EXPECT_EQ(ReadFile(dir.File("udp-cd20-3.bin")), full);
}

}  // namespace
}  // namespace devcmd::tooltest
