#include "tools/demo_parallel.h"

#include <unistd.h>

namespace devcmd::tool {

ParallelDemoResult RunParallelDemo(const std::vector<uint8_t>&, const UploadPlan&, uint16_t, bool, bool) {
    if (geteuid() != 0) return {"SKIP", "skipped: needs root (network namespaces and static ARP entries)"};
    return {"SKIP", "skipped: the namespace rig is not built in"};
}

}  // namespace devcmd::tool
