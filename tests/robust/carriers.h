// The fixture most robustness suites start from: a UDP device on 127.0.0.1
// and a serial device on a pseudo-terminal, and the records that reach them.
#pragma once

#include <gtest/gtest.h>

#include "devcmd.h"
#include "sim/serial_device.h"
#include "sim/udp_device.h"
#include "support/params.h"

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

  public:
    devcmd::sim::UdpDevice udp;
    devcmd::sim::SerialDevice serial;
    EtherParam ether{};  // bound to 127.0.0.1
    SerialParam port{};
};

}  // namespace robust
