// The fixture most robustness suites start from: a UDP device on 127.0.0.1
// and a serial device on a pseudo-terminal, the records that reach them, and
// an exchange run any of the four ways.
#pragma once

#include <gtest/gtest.h>

#include "devcmd.h"
#include "host/route.h"
#include "sim/serial_device.h"
#include "sim/udp_device.h"
#include "tests/support/params.h"
#include "tests/support/ways.h"
#include "host/route.h"

namespace robust {

class TwoCarriers : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(udp.Start("127.0.0.1", 0));
        ASSERT_TRUE(serial.Start());
        ether = testsupport::UdpParams("127.0.0.1", udp.Port(), "127.0.0.1");
        port = testsupport::SerialParams(serial.PortName());
    }
    // Takes a test's fault plans off both devices.
    void TearDown() override {
        udp.SetFaults(nullptr);
        serial.SetFaults(nullptr);
    }

    // Runs `exchange` one way, through the tool's dispatch to that way's
    // exported function; `remote` is the relayed ways' address, and the
    // relay's status comes back in it.
    int Dispatch(testsupport::Way way, devcmd::host::Exchange exchange, CmdReq* req, RemoteAddr& remote) {
        devcmd::host::Route route;
        route.kind = testsupport::OverSerial(way) ? devcmd::host::Route::Kind::kSerial
                                                  : devcmd::host::Route::Kind::kUdp;
        route.ether = ether;
        route.serial = port;
        route.relayed = testsupport::Relayed(way);
        route.remote = remote;
        const int result = devcmd::host::Dispatch(exchange, req, route);
        remote = route.remote;
        return result;
    }

  public:
    devcmd::sim::UdpDevice udp;
    devcmd::sim::SerialDevice serial;
    EtherParam ether{};  // bound to 127.0.0.1
    SerialParam port{};
};

}  // namespace robust
