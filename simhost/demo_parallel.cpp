/*
 * Sends one firmware image to several simulated devices in network namespaces and checks that each
 * stored the same bytes. The order matters: sinks are attached before the upload, the host's
 * neighbour entries are read while the rig is up, and the images are compared after it is down.
 * Position i means the same device in the rig, in sinks and in the target's MAC list. The outcome
 * is returned as a state with a one-line detail, and verbose adds the result for each device on
 * stdout.
 */
#include "simhost/demo_parallel.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "sim/firmware_sink.h"
#include "tools/firmup.h"
#include "tools/parse.h"
#include "tools/progress_bar.h"
#include "tools/route_options.h"

#include "sim/netns/rig.h"

namespace devcmd::tool {

namespace rig = sim::netns;

ParallelDemoResult RunParallelDemo(const std::vector<uint8_t>& image, const UploadPlan& plan, uint16_t vcid,
                                   bool progress, bool verbose) {
    // Lacking root or the rig script gives SKIP, since nothing was tried; from Up() onwards a
    // failure gives FAIL.
    if (geteuid() != 0) return {"SKIP", "skipped: needs root (network namespaces and static ARP entries)"};
    if (rig::FindScript().empty())
        return {"SKIP", "skipped: the namespace rig script " + rig::ScriptPath() +
                            " is not there (it is installed with the tool)"};
    constexpr int kDevices = 8;
    // The sinks outlive the rig: its devices call into them until Down().
    std::vector<std::unique_ptr<sim::FirmwareSink>> sinks;
    rig::Rig rig;
    const std::string error = rig.Up({.devices = kDevices});
    if (!error.empty()) return {"FAIL", "cannot build the namespace rig: " + error};
    for (int i = 0; i < kDevices; ++i) {
        sinks.push_back(std::make_unique<sim::FirmwareSink>(vcid));
        sinks.back()->Attach(rig.Device(i).device());
    }
    // This thread now stands in the rig's host namespace: the static ARP
    // entries of the upload go into that namespace's table only.
    Target t;
    t.kind = Target::Kind::kUdp;
    std::snprintf(t.ether.remoteIp, sizeof t.ether.remoteIp, "%s", rig::kSharedIp);
    t.ether.remotePort = rig.DevicePort();
    for (int i = 0; i < kDevices; ++i) {
        // The upload target holds plain 6-byte arrays, so the address bytes are copied over. All
        // devices share one IP and port, which leaves the MAC as the only thing that tells them
        // apart.
        const MacAddr m = rig::DeviceMac(i);
        std::array<uint8_t, 6> mac{};
        std::memcpy(mac.data(), m.addr, 6);
        t.macs.push_back(mac);
    }
    if (verbose) {
        std::printf(
            "%d devices in network namespaces of their own, all at %s:%u, told apart by hardware address:\n",
            kDevices, rig::kSharedIp, rig.DevicePort());
        for (const auto& m : t.macs) std::printf("  %s\n", FormatMac(m).c_str());
        std::fflush(stdout);
    }
    UploadSettings s;
    s.vcid = vcid;
    s.retry = 2;
    s.timeout = 500;
    s.progress = progress;
    const UploadOutcome out = RunUpload(t, image, plan, s);
    // Has to come before Down(), which takes the rig apart; the answer is judged only at the end.
    const std::vector<std::string> neighbours = rig.HostNeighbours(rig::kSharedIp);
    rig.Down();

    const double sec = out.op.elapsedMs / 1000.0;
    std::string detail = std::to_string(out.chunksAcked) + " chunks to " + std::to_string(kDevices) +
                         " devices in " + FormatElapsed(sec);
    // A failed upload returns here, before any image is compared, with the upload's own message
    // and code.
    if (!out.ok)
        return {"FAIL", detail + ": " + OneLine(out.error.message) + " (code " +
                            std::to_string(out.error.code) + ")"};
    int identical = 0;
    for (int i = 0; i < kDevices; ++i) {
        const bool same = sinks[static_cast<size_t>(i)]->Image() == image;
        // A bool adds 0 or 1, so 7 matching images out of 8 give 7 and the state FAIL.
        identical += same;
        if (verbose) {
            std::printf("  %s  %s\n", FormatMac(t.macs[static_cast<size_t>(i)]).c_str(),
                        same ? "stored an identical image" : "stored a DIFFERENT image");
        }
    }
    // Checked after the loop, so the verbose lines still show how each image came out. A leftover
    // entry fails the run even when all images match.
    if (!neighbours.empty()) return {"FAIL", detail + ", but the static ARP entry was left behind"};
    detail += ", " + std::to_string(identical) + " of " + std::to_string(kDevices) + " images identical";
    return {identical == kDevices ? "PASS" : "FAIL", detail};
}

}  // namespace devcmd::tool
