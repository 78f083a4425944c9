// The control socket of `devcmd sim --control`: a UDP port on 127.0.0.1 that
// takes one text request per datagram and answers with one text datagram,
// so that a host program that cannot hold the simulator in its own process
// (the Windows build under Wine) can script the devices and read what they
// received.
//
// Requests (<dev> is udp, serial or remote, the first remote device):
//   ping                    -> pong
//   reset                   -> ok       forget records, scripts and uploads
//   sink <udp|serial> <hex> -> ok       an empty firmware sink for that VCID
//   image <udp|serial>      -> size=N crc=X segments=N complete=0|1
//                                          violations=N chunks=N
//                                       (the sink the last "sink" named)
//   count <dev>             -> N        commands received
//   last <dev>              -> vcid=X access=X len=N body=HEX (first 64 bytes)
//   kept <dev>              -> N        records kept (at most kControlRecords)
//   silent <dev> <n>        -> ok       the next n commands get no answer
//   echoed                  -> N        bytes the echo line has sent back
//   quit                    -> bye      the simulator stops
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "sim/echo_line.h"
#include "simhost/devices.h"

namespace devcmd::tool {

// Under control each device (and the relay) keeps its latest records only:
// "count" takes in every command, "last" reads the latest, and a flood of
// commands cannot make the simulator grow without end.
inline constexpr size_t kControlRecords = 1000;

class SimControl {
  public:
    SimControl() = default;
    ~SimControl();
    SimControl(const SimControl&) = delete;
    SimControl& operator=(const SimControl&) = delete;

    // Binds 127.0.0.1 on a free port; false with the reason.
    bool Open(std::string* why);
    uint16_t Port() const { return port_; }
    int Fd() const { return fd_; }

    // Reads one request from the socket (when one is waiting) and answers
    // it; *quit is set by "quit".
    void Serve(SimDevices& devices, const sim::EchoLine* echo, bool* quit);

    // The answer to one request.
    std::string Handle(const std::string& request, SimDevices& devices, const sim::EchoLine* echo,
                       bool* quit);

  private:
    int fd_ = -1;
    uint16_t port_ = 0;
    std::map<std::string, uint16_t> lastSink_;  // device -> VCID of its last "sink"
};

}  // namespace devcmd::tool
