// devcmd against many simulated devices that share one IPv4 address, each
// in a network namespace of its own (the simulator's rig). The program runs
// inside the rig's host namespace, so its static ARP entries never touch the
// namespace the test started in. Root only.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "sim/firmware_sink.h"
#include "tests/support/emulation.h"
#include "tests/support/rig.h"
#include "tests/support/tool_process.h"

namespace devcmd::tooltest {
namespace {

using tool::Json;

class ToolRig : public rig::RigTest {
  protected:
    rig::RigOptions Options() const override { return {.devices = 4}; }

    // Runs devcmd in the rig's host namespace; JSON from standard output.
    struct Result {
        int status;
        Json json;
        std::string text;
    };
    Result Run(std::vector<std::string> args) {
        args.insert(args.begin(), ToolPath());
        const rig::RunResult r = rig.RunInHost(args);
        const std::string out = r.out.substr(0, r.out.find("--- stderr\n"));
        auto j = Json::Parse(out);
        return {r.status, j ? *j : Json(), r.out};
    }
    std::vector<std::string> Target() const {
        return {"--udp", std::string(rig::kSharedIp) + ":" + std::to_string(rig.DevicePort())};
    }
    std::vector<std::string> Macs(int n) const {
        std::vector<std::string> v;
        for (int i = 0; i < n; ++i) {
            v.push_back("--mac");
            v.push_back(rig::MacText(rig::DeviceMac(i)));
        }
        return v;
    }
    // Firmware sinks for `vcid` on the first n devices; the test calls
    // rig.Down() before they go, so that no device still writes into one.
    std::vector<std::unique_ptr<sim::FirmwareSink>> Sinks(int n, uint16_t vcid) {
        std::vector<std::unique_ptr<sim::FirmwareSink>> sinks;
        for (int i = 0; i < n; ++i) {
            sinks.push_back(std::make_unique<sim::FirmwareSink>(vcid));
            sinks.back()->Attach(rig.Device(i).device());
        }
        return sinks;
    }
};

TEST_F(ToolRig, CommandToEveryDeviceBehindOneAddress) {
    std::vector<std::string> args = {"--json", "cmd",      "--vcid",    "0x42",
                                     "--data", "0a0b0c0d", "--timeout", "200"};
    for (auto v : {Target(), Macs(4)}) args.insert(args.end(), v.begin(), v.end());
    Result r = Run(args);
    ASSERT_EQ(r.status, 0) << r.text;
    ASSERT_EQ(r.json["devices"].Size(), 4u) << r.text;
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_TRUE(r.json["devices"][i]["ok"].AsBool()) << r.text;
        EXPECT_EQ(r.json["devices"][i]["response"]["hex"].AsString(), "000a0b0c0d");
        EXPECT_EQ(rig.Device(static_cast<int>(i)).device().ReceivedCount(), 1u);
    }

    // A hardware address that belongs to no device: that device fails, the
    // others answer, and the whole run fails.
    args.push_back("--mac");
    args.push_back("02:dc:00:00:0f:0f");
    args.push_back("--retry");
    args.push_back("0");
    r = Run(args);
    ASSERT_EQ(r.status, 1) << r.text;
    ASSERT_EQ(r.json["devices"].Size(), 5u) << r.text;
    EXPECT_EQ(r.json["devices"][4]["result"].AsInt(), 90017);
    EXPECT_EQ(r.json["devices"][4]["error"]["message"].AsString(), "No Response");
    EXPECT_TRUE(r.json["devices"][0]["ok"].AsBool());
    EXPECT_EQ(r.json["failed"].AsInt(), 1);
    EXPECT_FALSE(r.json["ok"].AsBool(true));
}

TEST_F(ToolRig, ParallelUploadWithOneDeviceRejecting) {
    std::vector<std::unique_ptr<sim::FirmwareSink>> sinks = Sinks(4, 0xcd20);
    sinks[2]->RejectChunk(3);
    TempDir dir;
    std::vector<uint8_t> image(6000);
    for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 7 + 1);
    ASSERT_TRUE(WriteFile(dir.File("fw.bin"), image));
    std::string macs;
    for (int i = 0; i < 4; ++i)
        macs += rig::MacText(rig::DeviceMac(i)) + "  # device " + std::to_string(i) + "\n";
    ASSERT_TRUE(WriteFile(dir.File("macs.txt"), std::vector<uint8_t>(macs.begin(), macs.end())));

    std::vector<std::string> args = {"--json", "firmup",     dir.File("fw.bin"),  "--vcid",
                                     "0xcd20", "--mac-file", dir.File("macs.txt")};
    for (auto v : {Target()}) args.insert(args.end(), v.begin(), v.end());
    const Result r = Run(args);
    ASSERT_EQ(r.status, 1) << r.text;
    ASSERT_EQ(r.json["devices"].Size(), 4u) << r.text;
    EXPECT_EQ(r.json["devices"][2]["result"].AsInt(), 90062);
    EXPECT_EQ(r.json["devices"][2]["bytesAcked"].AsInt(), 3 * 1024);  // chunks 0..2
    EXPECT_EQ(r.json["devices"][0]["bytesAcked"].AsInt(), 6000);
    EXPECT_EQ(r.json["error"]["code"].AsInt(), 90062);
    for (int i : {0, 1, 3}) {
        EXPECT_TRUE(r.json["devices"][i]["ok"].AsBool()) << i;
        EXPECT_TRUE(sinks[static_cast<size_t>(i)]->Image() == image) << i;
    }
    rig.Down();  // the devices stop before the sinks go
}

// A device that fails in the first segment ends the upload for every
// device after that segment: the others end with result 0 but only part of
// the image, which the tool must not report as done.
TEST_F(ToolRig, ParallelUploadCutShortAfterASegment) {
    std::vector<std::unique_ptr<sim::FirmwareSink>> sinks = Sinks(3, 0xcd20);
    sinks[1]->RejectChunk(3);
    TempDir dir;
    ASSERT_TRUE(WriteFile(dir.File("fw.bin"), MakeImage(0xD0000 + 3000, 5)));
    std::vector<std::string> args = {"--json", "firmup", dir.File("fw.bin"), "--vcid", "0xcd20"};
    for (auto v : {Macs(3), Target()}) args.insert(args.end(), v.begin(), v.end());
    const Result r = Run(args);
    ASSERT_EQ(r.status, 1) << r.text;
    ASSERT_EQ(r.json["devices"].Size(), 3u) << r.text;
    EXPECT_EQ(r.json["devices"][1]["result"].AsInt(), 90062);
    for (int i : {0, 2}) {
        SCOPED_TRACE(i);
        EXPECT_EQ(r.json["devices"][i]["result"].AsInt(), 0);
        EXPECT_EQ(r.json["devices"][i]["bytesAcked"].AsInt(), 0xD0000);
        EXPECT_FALSE(r.json["devices"][i]["ok"].AsBool());
        EXPECT_FALSE(r.json["devices"][i]["complete"].AsBool());
    }
    EXPECT_EQ(r.json["failed"].AsInt(), 3);
    // The same upload as text says so per device.
    args.erase(args.begin());
    for (auto& s : sinks) s->Reset();
    sinks[1]->RejectChunk(3);
    const Result t = Run(args);
    EXPECT_EQ(t.status, 1);
    EXPECT_NE(t.text.find("INCOMPLETE  851968 of 854968 bytes"), std::string::npos) << t.text;
    rig.Down();  // the devices stop before the sinks go
}

TEST_F(ToolRig, AFixedLocalPortForDevicesSharingAnAddressIsWarnedOf) {
    // Their answers could not be told apart on one port: the library refuses
    // it for more than one device (90053, nothing sent) and the tool warns
    // first; one device is served, with the warning about late answers.
    const std::string local = "--local=" + rig::HostIp(0) + ":47321";
    for (int devices : {4, 1}) {
        SCOPED_TRACE(std::to_string(devices) + " devices");
        std::vector<std::string> args = {"--json", "cmd", "--vcid", "0x42", "--data", "0a0b0c0d", local};
        for (auto v : {Target(), Macs(devices)}) args.insert(args.end(), v.begin(), v.end());
        const Result r = Run(args);
        const size_t at = r.text.find("--- stderr\n");
        const std::string err = at == std::string::npos ? "" : r.text.substr(at);
        if (devices > 1) {
            EXPECT_EQ(r.status, 1) << r.text;
            for (size_t i = 0; i < r.json["devices"].Size(); ++i)
                EXPECT_EQ(r.json["devices"][i]["result"].AsInt(), 90053) << r.text;
            EXPECT_NE(err.find("warning: --local names port 47321 for 4 devices sharing one address"),
                      std::string::npos)
                << err;
            for (int i = 0; i < devices; ++i) EXPECT_EQ(rig.Device(i).device().ReceivedCount(), 0u);
        } else {
            EXPECT_EQ(r.status, 0) << r.text;
            EXPECT_NE(err.find("warning: --local names port 47321: a late answer to one exchange"),
                      std::string::npos)
                << err;
        }
    }
}

TEST_F(ToolRig, ArpSetAndClear) {
    const std::string mac = rig::MacText(rig::DeviceMac(2));
    Result r = Run({"--json", "arp", "set", rig::kSharedIp, mac});
    ASSERT_EQ(r.status, 0) << r.text;
    EXPECT_TRUE(r.json["ok"].AsBool());
    std::vector<std::string> entries = rig.HostNeighbours(rig::kSharedIp);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_NE(entries[0].find(mac), std::string::npos) << entries[0];
    EXPECT_NE(entries[0].find("PERMANENT"), std::string::npos) << entries[0];
    // The entry steers a plain command to that one device.
    r = Run({"--json", "cmd", "--vcid", "1", "--data", "01020304", Target()[0], Target()[1]});
    ASSERT_EQ(r.status, 0) << r.text;
    EXPECT_EQ(rig.Device(2).device().ReceivedCount(), 1u);
    r = Run({"--json", "arp", "clear", rig::kSharedIp});
    ASSERT_EQ(r.status, 0) << r.text;
    EXPECT_TRUE(rig.HostNeighbours(rig::kSharedIp).empty());
}

// Without CAP_NET_ADMIN the host's ARP table cannot be changed: whatever
// needs it says so. A steered exchange is refused before anything is sent:
// without steering every datagram would reach the one device the host's own
// ARP found, whose answers would pass for the others'. The tool runs in the
// rig's host namespace with the right dropped from its bounding set, so
// that it is not in its effective set either, root as it is.
TEST_F(ToolRig, WithoutTheRightToSteerTheToolSaysWhatItNeeds) {
    TempDir dir;
    ASSERT_TRUE(WriteFile(dir.File("fw.bin"), MakeImage(3000, 7)));
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int status;
    };
    std::vector<std::string> cmd = {"cmd", "--vcid", "1", "--data", "01020304"};
    std::vector<std::string> firmup = {"firmup", dir.File("fw.bin"), "--vcid", "0xcd20"};
    for (auto v : {Target(), Macs(2)}) {
        cmd.insert(cmd.end(), v.begin(), v.end());
        firmup.insert(firmup.end(), v.begin(), v.end());
    }
    const std::vector<Case> cases = {
        {"arp set", {"arp", "set", rig::kSharedIp, rig::MacText(rig::DeviceMac(0))}, 1},
        {"steered cmd", cmd, 3},
        {"steered firmup", firmup, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> argv = {"setpriv", "--bounding-set=-net_admin", ToolPath(), "--json"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const rig::RunResult r = rig.RunInHost(argv);
        EXPECT_EQ(r.status, c.status) << r.out;
        EXPECT_NE(r.out.find("needs CAP_NET_ADMIN"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("\"hint\""), std::string::npos) << r.out;
    }
    EXPECT_TRUE(rig.HostNeighbours(rig::kSharedIp).empty());
    for (int i = 0; i < 2; ++i) EXPECT_EQ(rig.Device(i).device().ReceivedCount(), 0u) << i;
}

// An address the host has no route to is told as such, whichever number the
// platform reports for the failed send.
TEST_F(ToolRig, AnAddressWithoutARouteIsToldUnreachable) {
    const Result r = Run({"--json", "cmd", "--vcid", "1", "--data", "01020304", "--retry", "0", "--timeout",
                          "50", "--udp", "10.213.7.9:40000"});
    ASSERT_EQ(r.status, 1) << r.text;
    EXPECT_NE(r.json["error"]["hint"].AsString().find("network unreachable"), std::string::npos) << r.text;
}

// The demo builds a rig of its own with the script it finds relative to its
// binary: in the build tree the copy beside the tools' folder, as the
// installed tool finds the one in its prefix.
TEST(ToolDemo, TheManyDeviceUploadFindsTheRigScriptRelativeToTheTool) {
    if (!rig::RunningAsRoot()) GTEST_SKIP() << "SKIPPED: the demo's many-device upload needs root";
    DEVCMD_SKIP_WITHOUT_NEIGHBOUR_NETLINK();
    const ToolRun r = RunTool({"--json", "demo"}, 120000);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const Json j = r.JsonOut();
    const Json* step = nullptr;
    for (size_t i = 0; i < j["steps"].Size(); ++i)
        if (j["steps"][i]["name"].AsString() == "firmware upload to 8 devices sharing one address")
            step = &j["steps"][i];
    ASSERT_NE(step, nullptr) << r.out;
    EXPECT_EQ((*step)["state"].AsString(), "PASS") << (*step)["detail"].AsString();
}

}  // namespace
}  // namespace devcmd::tooltest
