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
#include "simhost/devices.h"
#include "tests/support/params.h"
#include "tests/support/tool_process.h"

namespace devcmd::tooltest {
namespace {

constexpr uint16_t kVcid = 0xcd20;

int Upload(std::vector<uint8_t> image, uint16_t port) {
    EtherParam ep = testsupport::UdpParams("127.0.0.1", port, "127.0.0.1");
    uint8_t resp[64] = {};
    CmdReq req = testsupport::Request(kVcid, image, resp, 2, 1000);
    return FirmUp(&req, &ep);
}

TEST(SimStore, AnUploadThatMayGoOnIsStoredOnlyOnceTheChunksStop) {
    TempDir dir;
    tool::SimDevices devices;
    tool::SimConfig config;
    config.udpPort = 0;
    config.firmwareVcids = {kVcid};
    config.storeDir = dir.Path();
    std::string why;
    ASSERT_TRUE(devices.Start(config, &why)) << why;
    const uint16_t port = devices.Udp()->Port();

    // One full segment: another one could follow.
    const std::vector<uint8_t> full = MakeImage(0xD0000, 3);
    ASSERT_EQ(Upload(full, port), 0) << GetErr();
    EXPECT_EQ(devices.StoreImages(), std::vector<std::string>{});
    EXPECT_FALSE(ReadFile(dir.File("udp-cd20-1.bin")));
    usleep(1200 * 1000);
    EXPECT_EQ(devices.StoreImages(), std::vector<std::string>{dir.File("udp-cd20-1.bin")});
    EXPECT_EQ(ReadFile(dir.File("udp-cd20-1.bin")), full);

    // A segment shorter than the maximum ends its upload: stored at once.
    const std::vector<uint8_t> small = MakeImage(3000, 4);
    ASSERT_EQ(Upload(small, port), 0) << GetErr();
    EXPECT_EQ(devices.StoreImages(), std::vector<std::string>{dir.File("udp-cd20-2.bin")});
    EXPECT_EQ(ReadFile(dir.File("udp-cd20-2.bin")), small);

    // At the end of a run nothing is on its way any more.
    ASSERT_EQ(Upload(full, port), 0) << GetErr();
    EXPECT_EQ(devices.StoreImages(true), std::vector<std::string>{dir.File("udp-cd20-3.bin")});
    EXPECT_EQ(ReadFile(dir.File("udp-cd20-3.bin")), full);
}

// A store that holds an earlier run's files: the numbers go on after the
// highest one of the same device and VCID, and no file is overwritten.
TEST(SimStore, ALaterRunNumbersOnAfterTheFilesItFinds) {
    TempDir dir;
    const std::vector<uint8_t> earlier = {1, 2, 3};
    ASSERT_TRUE(WriteFile(dir.File("udp-cd20-1.bin"), earlier));
    ASSERT_TRUE(WriteFile(dir.File("udp-cd20-7.bin"), earlier));
    ASSERT_TRUE(WriteFile(dir.File("udp-cd40-9.bin"), earlier));      // another VCID
    ASSERT_TRUE(WriteFile(dir.File("serial-cd20-12.bin"), earlier));  // another device
    ASSERT_TRUE(WriteFile(dir.File("udp-cd20-x.bin"), earlier));      // no number
    tool::SimDevices devices;
    tool::SimConfig config;
    config.udpPort = 0;
    config.firmwareVcids = {kVcid};
    config.storeDir = dir.Path();
    std::string why;
    ASSERT_TRUE(devices.Start(config, &why)) << why;
    const std::vector<uint8_t> image = MakeImage(3000, 6);
    ASSERT_EQ(Upload(image, devices.Udp()->Port()), 0) << GetErr();
    EXPECT_EQ(devices.StoreImages(true), std::vector<std::string>{dir.File("udp-cd20-8.bin")});
    EXPECT_EQ(devices.StorePath("udp", kVcid), dir.File("udp-cd20-8.bin"));
    EXPECT_EQ(ReadFile(dir.File("udp-cd20-8.bin")), image);
    for (const char* name : {"udp-cd20-1.bin", "udp-cd20-7.bin"})
        EXPECT_EQ(ReadFile(dir.File(name)), earlier);
}

}  // namespace
}  // namespace devcmd::tooltest
