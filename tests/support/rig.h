// The tests' fixture around the many-device rig (sim/netns/rig.h: a host
// network namespace that the test's thread works in, a bridge, and N device
// namespaces sharing 192.0.2.100, each with a simulated UDP device).
//
//   class MyTest : public devcmd::rig::RigTest {
//       devcmd::rig::RigOptions Options() const override { return {.devices = 8}; }
//   };
//   TEST_F(MyTest, X) {
//       rig.Device(3).device().Script(...);       // script device 3
//       ... ParaCmdEther with rig.DeviceMac(i), remote kSharedIp:rig.DevicePort() ...
//       rig.Device(3).device().Received();        // what device 3 got
//       rig.HostNeighbours(kSharedIp);            // the host's neighbour table
//   }
//
// The fixture builds the rig with the script of this source tree unless
// Options() names another. Root only: RigTest skips (GTEST_SKIP, message
// with SKIPPED) elsewhere.
#pragma once

#include <gtest/gtest.h>

#include "sim/netns/rig.h"
#include "tests/support/descriptors.h"

namespace devcmd::rig {

using sim::netns::DeviceMac;
using sim::netns::HostIp;
using sim::netns::kSharedIp;
using sim::netns::MacText;
using sim::netns::Rig;
using sim::netns::RigOptions;
using sim::netns::RunningAsRoot;
using sim::netns::RunResult;

// Descriptors open in this process: a test compares the count before and
// after the calls it makes to show that none left a socket (or a netlink
// socket) behind.
using testsupport::OpenDescriptorCount;

// A GoogleTest fixture around one Rig: built in SetUp() with Options(),
// torn down in TearDown(). Skips unless run as root, and where static ARP
// entries cannot be set (see ChangesNeighbours()).
class RigTest : public ::testing::Test {
  protected:
    virtual RigOptions Options() const { return {}; }
    // Whether every test of the fixture changes the neighbour table (through
    // the library's static ARP entries); where that cannot be done (under
    // qemu-user) such a fixture skips in SetUp(). A fixture with tests that
    // only read answers false, and its tests that do change it skip alone.
    virtual bool ChangesNeighbours() const { return true; }
    void SetUp() override;
    void TearDown() override;

    Rig rig;
};

}  // namespace devcmd::rig
