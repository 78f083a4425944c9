// Shared pieces of the serial tests: a simulated device on a real
// pseudo-terminal, and a check that every test gives back every descriptor
// it opened (so a port left open on any path shows up).
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/state.h"
#include "devcmd.h"
#include "sim/serial_device.h"
#include "tests/support/descriptors.h"
#include "tests/support/emulation.h"
#include "tests/support/hex.h"
#include "tests/support/params.h"

namespace serialtest {

using testsupport::OpenDescriptorCount;
using testsupport::SerialParams;

class SerialFixture : public testing::Test {
  protected:
    void SetUp() override {
        DEVCMD_SKIP_WITHOUT_TERMIOS2();
        ASSERT_TRUE(dev.Start());
        port = dev.PortName();
        ASSERT_LE(port.size(), sizeof(SerialParam{}.port) - 1) << "pty name does not fit SerialParam.port";
        fdsAtStart = OpenDescriptorCount();
        devcmd::ErrCode = 0;
    }
    void TearDown() override {
        if (IsSkipped()) return;  // nothing was started
        EXPECT_EQ(OpenDescriptorCount(), fdsAtStart) << "a descriptor was left open";
        dev.Stop();
    }
    // The port is closed again: the exclusive open succeeds.
    void ExpectPortFree() {
        void* h = UART_Init(port.c_str());
        EXPECT_NE(h, nullptr) << "the port is still held: " << GetErr();
        if (h != nullptr) {
            EXPECT_EQ(UART_Close(h), 1);
        }
    }

    devcmd::sim::SerialDevice dev;
    std::string port;
    int fdsAtStart = 0;
};

using testsupport::Hex;

}  // namespace serialtest
