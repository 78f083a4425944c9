// The many-device rig: a host network namespace that the calling thread
// works in, a bridge, and N device namespaces that all hold the same IPv4
// address (192.0.2.100) with distinct hardware addresses, each served by a
// simulated UDP device (sim::UdpDevice) running in the calling process, by
// default all on one event loop thread (RigOptions::loops). The tests'
// fixture, `devcmd demo` and the benchmarks build on it.
//
//   sim::netns::Rig rig;
//   if (std::string e = rig.Up({.devices = 8}); !e.empty()) ... e says why
//   rig.Device(3).device().Script(...);       // script device 3
//   ... ParaCmdEther with DeviceMac(i), remote kSharedIp:rig.DevicePort() ...
//   rig.Device(3).device().Received();        // what device 3 got
//   rig.HostNeighbours(kSharedIp);            // the host's neighbour table
//   rig.Down();
//
// The namespaces are built by rig.sh, opened, and then their names are
// dropped at once: they live only as long as this process holds them, so
// they vanish on every path (a normal end, a failure, a crash, a kill).
// Names carry the process id; a rig left named by a process that died while
// building one is swept away before the next is built. The namespace the
// caller started in (normally the root one) is never changed: Up() makes
// sure the thread stands in the rig's host namespace before it returns, so
// that the neighbour entries the caller then sets go there.
//
// rig.sh is installed with the tool, at the same place relative to the
// binary as in the build tree (see FindScript()); the caller may name
// another one in RigOptions. Root only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "devcmd.h"
#include "sim/udp_device.h"
#include "sim/udp_loop.h"

namespace devcmd::sim::netns {

inline constexpr const char kSharedIp[] = "192.0.2.100";

struct RigOptions {
    int devices = 8;              // device namespaces, each with one simulated device
    int hostAdapters = 1;         // host adapters h0.., each on the bridge with an address
    uint16_t devicePort = 40000;  // the port every simulated device listens on
    std::string script{};         // the rig's script; empty: FindScript()
    // Threads serving the simulated devices, each an event loop taking every
    // loops-th device (sim/udp_loop.h); 0: a thread for each device.
    int loops = 1;
    // How long a loop stays awake looking for work after its last
    // (UdpLoop::Options); 0: it sleeps at once. A datagram to an awake loop
    // costs the host no wake-up, as one to a hardware device, at the price
    // of busy processors: for benchmarks.
    int busyWaitUs = 0;
};

// The address of host adapter k: 192.0.2.(1+k).
std::string HostIp(int k);
// Hardware addresses: device i 02:dc:00:00:HH:LL (HHLL = i+1); the script
// gives host adapter k 02:dc:ff:00:00:(k+1).
MacAddr DeviceMac(int i);
// "02:dc:00:00:00:01" form.
std::string MacText(const MacAddr& mac);

bool RunningAsRoot();

// Where rig.sh belongs for the running program: the install puts it at a
// fixed place relative to the tool (<prefix>/bin/devcmd finds
// <prefix>/libexec/devcmd/rig.sh), and the build tree keeps a copy at the
// same place relative to its program folders (build/<preset>/libexec/...),
// so the path is worked out from /proc/self/exe and no build or source path
// is written into the binary. ScriptPath() is that path whether or not the
// file is there (for messages); FindScript() is it when the file can be
// read, else empty.
std::string ScriptPath();
std::string FindScript();

// Output and exit status of a program run inside a namespace.
struct RunResult {
    int status = -1;  // the exit status, or -1 when it did not run or exit
    std::string out;  // standard output
};

// The machine-wide settings (kept by the first namespace only, so no rig
// changes them) that are too low for a rig of `devices` devices, one line
// each naming the setting that would lift it; empty when all suffice.
// `script`: the rig's script, empty for FindScript().
std::vector<std::string> MachineLimits(int devices, const std::string& script = {});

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

    // Moves the calling thread (another thread of the caller, say) into the
    // host namespace; sockets it opens afterwards belong there. False on failure.
    bool EnterHost() const;

    // Runs a program (found on PATH) inside the host namespace.
    RunResult RunInHost(const std::vector<std::string>& argv) const;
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
    std::string script_;   // the script the rig was built with
    int originalNs_ = -1;  // where the building thread came from
    bool entered_ = false;
    Ns host_;
    Ns switch_;
    std::vector<Ns> deviceNs_;
    std::vector<std::unique_ptr<sim::UdpLoop>> loops_;  // outlive the devices they serve
    std::vector<std::unique_ptr<sim::UdpDevice>> devices_;
};

}  // namespace devcmd::sim::netns
