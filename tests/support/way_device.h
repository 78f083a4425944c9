// One simulated device reached one of the four ways (support/ways.h): the
// attached device on UDP (127.0.0.1, a port of the system's choosing) or on
// a pseudo-terminal, and for the relayed ways a relay on it to one remote
// device. Uploads go through the way's exported function. Not portable: the
// carriers are the simulator's, which the Windows build does not have.
#pragma once

#include <algorithm>
#include <cstdio>

#include "devcmd.h"
#include "sim/device.h"
#include "sim/relay.h"
#include "sim/serial_device.h"
#include "sim/udp_device.h"
#include "tests/support/params.h"
#include "tests/support/ways.h"

namespace testsupport {

class WayDevice {
  public:
    // `remoteAddr` is the remote device's address behind the relay; the
    // relayed uploads send to it (remote.status starts at 0xEE, which no
    // relay answers with, so that a test sees that it was written).
    WayDevice(Way way, const devcmd::sim::Relay::Address& remoteAddr) : way_(way), remoteAddr_(remoteAddr) {}

    // Starts the carrier; false when it could not start.
    bool Start() {
        devcmd::sim::Device* attached = nullptr;
        if (OverUdp(way_)) {
            if (!udp_.Start("127.0.0.1", 0)) return false;
            attached = &udp_.device();
            ether_ = UdpParams("127.0.0.1", udp_.Port());
        } else {
            if (!serial_.Start()) return false;
            attached = &serial_.device();
            serialParam_ = SerialParams(serial_.PortName());
        }
        target_ = attached;
        if (Relayed(way_)) {
            relay.AttachTo(*attached);
            relay.AddRemote(remoteAddr_, remoteDevice_);
            std::copy(remoteAddr_.begin(), remoteAddr_.end(), remote.addr);
            remote.status = 0xEE;
            target_ = &remoteDevice_;
        }
        return true;
    }

    // The single-device upload of this way.
    int FirmUpload(CmdReq* req) {
        switch (way_) {
            case Way::kUdp:
                return FirmUp(req, &ether_);
            case Way::kSerial:
                return FirmUpSerial(req, &serialParam_);
            case Way::kUdpRelay:
                return RemoteFirmUp(req, &ether_, &remote);
            case Way::kSerialRelay:
                return RemoteFirmUpSerial(req, &serialParam_, &remote);
        }
        return -1;
    }

    Way way() const { return way_; }
    // The device the way ends at: the attached one, or the remote one behind
    // the relay. Valid after a successful Start().
    devcmd::sim::Device& Target() { return *target_; }
    const devcmd::sim::Device& Target() const { return *target_; }
    // The serial carrier (idle on the UDP ways).
    const devcmd::sim::SerialDevice& Serial() const { return serial_; }

    devcmd::sim::Relay relay;
    RemoteAddr remote{};

  private:
    Way way_;
    devcmd::sim::Relay::Address remoteAddr_;
    devcmd::sim::UdpDevice udp_;
    devcmd::sim::SerialDevice serial_;
    devcmd::sim::Device remoteDevice_;
    devcmd::sim::Device* target_ = nullptr;
    EtherParam ether_{};
    SerialParam serialParam_{};
};

}  // namespace testsupport
