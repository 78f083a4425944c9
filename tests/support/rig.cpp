/*
 * Builds the many-device rig before each test and takes it down afterwards, skipping where root or
 * neighbour messages are lacking.
 */
#include "tests/support/rig.h"

#include <string>

#include "tests/support/emulation.h"

#ifndef DEVCMD_RIG_SCRIPT
#error "DEVCMD_RIG_SCRIPT must name the rig's script in the source tree"
#endif

namespace devcmd::rig {

void RigTest::SetUp() {
    if (!RunningAsRoot()) GTEST_SKIP() << "SKIPPED: the many-device rig needs root (network namespaces)";
    if (ChangesNeighbours()) DEVCMD_SKIP_WITHOUT_NEIGHBOUR_NETLINK();
    RigOptions options = Options();
    if (options.script.empty()) options.script = DEVCMD_RIG_SCRIPT;
    const std::string error = rig.Up(options);
    ASSERT_TRUE(error.empty()) << error;
}

// GoogleTest also calls this after a skipped or failed SetUp(), so Down() can meet a rig that
// never came up.
void RigTest::TearDown() {
    rig.Down();
}

}  // namespace devcmd::rig
