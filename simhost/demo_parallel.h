// The demo's many-device part: one image to 8 simulated devices that share
// one IPv4 address, each in a network namespace of its own, reached through
// static ARP entries. Needs root; otherwise it says why it was skipped.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/upload_plan.h"

namespace devcmd::tool {

struct ParallelDemoResult {
    std::string state;  // PASS, FAIL or SKIP
    std::string detail;
};

ParallelDemoResult RunParallelDemo(const std::vector<uint8_t>& image, const UploadPlan& plan, uint16_t vcid,
                                   bool progress, bool verbose);

}  // namespace devcmd::tool
