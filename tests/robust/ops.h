// Every command operation of the library against simulated devices, behind
// one table, so that the cancel and descriptor tests can walk all of them:
// a UDP device and a serial device, each with a relay in front of one
// simulated remote device.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/state.h"
#include "devcmd.h"
#include "sim/device.h"
#include "sim/faults.h"
#include "sim/relay.h"
#include "sim/serial_device.h"
#include "sim/udp_device.h"
#include "host/route.h"
#include "tests/robust/carriers.h"
#include "tests/robust/robust.h"
#include "tests/support/emulation.h"
#include "tests/support/library_state.h"
#include "tests/support/ways.h"

namespace robust {

using testsupport::CommandName;
using testsupport::kAllWays;
using testsupport::OverSerial;
using testsupport::Relayed;
using testsupport::Way;

inline devcmd::sim::Action Silent() {
    devcmd::sim::Action a;
    a.kind = devcmd::sim::Action::Kind::kSilent;
    return a;
}

class Devices : public TwoCarriers {
  protected:
    static constexpr devcmd::sim::Relay::Address kAddr = {1, 2, 3, 4, 5, 6, 7, 8};

    void SetUp() override {
        TwoCarriers::SetUp();
        if (HasFatalFailure()) return;
        DEVCMD_SKIP_WITHOUT_TERMIOS2();
        relay.AttachTo(udp.device());
        relay.AttachTo(serial.device());
        relay.AddRemote(kAddr, remote);
        std::memcpy(remoteAddr.addr, kAddr.data(), sizeof remoteAddr.addr);
        testsupport::ResetLibraryState();
    }
    void TearDown() override {
        TwoCarriers::TearDown();
        devcmd::ArmContinue();
    }

  public:
    // Forgets every script and record.
    void Reset() {
        for (devcmd::sim::Device* d : {&udp.device(), &serial.device(), &remote}) {
            d->ClearScript();
            d->ClearReceived();
        }
        relay.ClearScript();
        relay.ClearRecords();
        udp.ClearRecords();
        serial.ClearLine();
    }

    // The device that the operation talks to directly.
    devcmd::sim::Device& Attached(Way way) { return OverSerial(way) ? serial.device() : udp.device(); }

    // Runs one operation with a 4-byte body; the answer lands in resp.
    int Run(Way way, int retry, int timeout) {
        body = {0x0a, 0x0b, 0x0c, 0x0d};
        resp.assign(3000, 0xee);
        req = CmdReq{};
        req.vcid = 0x1234;
        req.cmd = body.data();
        req.cmdLen = static_cast<int32_t>(body.size());
        req.resp = resp.data();
        req.respLen = static_cast<int32_t>(resp.size());
        req.retry = retry;
        req.timeout = timeout;
        return Dispatch(way, devcmd::host::Exchange::kCommand, &req, remoteAddr);
    }

    devcmd::sim::Relay relay;
    devcmd::sim::Device remote;
    RemoteAddr remoteAddr{};
    std::vector<uint8_t> body, resp;
    CmdReq req{};
};

}  // namespace robust
