// The many-device rig for tests: a host network namespace that the test's
// thread works in, a bridge, and N device namespaces that all hold the same
// IPv4 address (192.0.2.100) with distinct hardware addresses, each served by
// a simulated UDP device (sim::UdpDevice) running in the test process.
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
// The namespaces are built by tests/ether/rig.sh, opened, and then their
// names are dropped at once: they live only as long as this process holds
// them, so they vanish on every path (a normal end, a failed assertion, a
// crash, a kill). Names carry the process id; a rig left named by a process
// that died while building one is swept away before the next is built. The
// namespace the test started in (normally the root one) is never changed.
//
// Root only: RigTest skips (GTEST_SKIP, message with SKIPPED) elsewhere.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "devcmd.h"
#include "sim/udp_device.h"

namespace devcmd::rig {

inline constexpr const char kSharedIp[] = "192.0.2.100";

struct RigOptions {
    int devices = 8;              // device namespaces, each with one simulated device
    int hostAdapters = 1;         // host adapters h0.., each on the bridge with an address
    uint16_t devicePort = 40000;  // the port every simulated device listens on
};

// The address of host adapter k: 192.0.2.(1+k).
std::string HostIp(int k);
// Hardware addresses: device i 02:dc:00:00:HH:LL (HHLL = i+1), host adapter k
// 02:dc:ff:00:00:(k+1).
MacAddr DeviceMac(int i);
MacAddr HostMac(int k);
// "02:dc:00:00:00:01" form.
std::string MacText(const MacAddr& mac);

bool RunningAsRoot();

// Descriptors open in this process: a test compares the count before and
// after the calls it makes to show that none left a socket (or a netlink
// socket) behind.
int OpenDescriptorCount();

// Output and exit status of a program run inside a namespace.
struct RunResult {
    int status = -1;  // the exit status, or -1 when it did not run or exit
    std::string out;  // standard output
};

class Rig {
  public:
    Rig();
    ~Rig();  // Down()
    Rig(const Rig&) = delete;
    Rig& operator=(const Rig&) = delete;

    // Builds the rig, starts the devices and moves the calling thread into the
    // host namespace. Returns an empty text, or what went wrong (the rig is
    // then torn down again).
    std::string Up(const RigOptions& options);
    // Moves the calling thread back to the namespace it came from, stops the
    // devices and releases the namespaces. Safe to call more than once.
    void Down();

    int Devices() const { return static_cast<int>(devices_.size()); }
    uint16_t DevicePort() const { return options_.devicePort; }
    // Device i's simulator: script it, read its records, add handlers.
    sim::UdpDevice& Device(int i) { return *devices_.at(static_cast<size_t>(i)); }

    // Moves the calling thread (another test thread, say) into the host
    // namespace; sockets it opens afterwards belong there. False on failure.
    bool EnterHost() const;

    // Runs a program (found on PATH) inside the host namespace / device i's.
    RunResult RunInHost(const std::vector<std::string>& argv) const;
    RunResult RunInDevice(int i, const std::vector<std::string>& argv) const;
    // The host namespace's IPv4 neighbour entries for ip, one `ip neigh`
    // line each ("192.0.2.100 dev h0 lladdr 02:dc:00:00:00:01 PERMANENT").
    std::vector<std::string> HostNeighbours(const std::string& ip) const;

  private:
    struct Ns {
        std::string name;
        int fd = -1;
    };
    RunResult RunIn(int nsFd, const std::vector<std::string>& argv) const;

    RigOptions options_;
    int originalNs_ = -1;  // where the building thread came from
    bool entered_ = false;
    Ns host_;
    Ns switch_;
    std::vector<Ns> deviceNs_;
    std::vector<std::unique_ptr<sim::UdpDevice>> devices_;
};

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
