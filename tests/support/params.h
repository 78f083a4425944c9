// The parameter records the tests hand to the library: a serial port with
// the line settings the simulated devices use (115200 8N1 unless a test says
// otherwise), a UDP exchange with a device, and a request. Portable: the Windows build's
// tests use them too.
#pragma once

#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "devcmd.h"

namespace testsupport {

inline SerialParam SerialParams(const std::string& port, int32_t baud = 115200, int32_t byteSize = 8,
                                const char* parity = "NO", const char* stopBits = "ONE") {
    SerialParam p{};
    std::snprintf(p.port, sizeof p.port, "%s", port.c_str());
    p.baudRate = baud;
    p.byteSize = byteSize;
    std::snprintf(p.parity, sizeof p.parity, "%s", parity);
    std::snprintf(p.stopBits, sizeof p.stopBits, "%s", stopBits);
    return p;
}

// A device at remoteIp:remotePort; localIp empty leaves the socket unbound
// (the system chooses), the local port is always the system's choice.
inline EtherParam UdpParams(const std::string& remoteIp, uint16_t remotePort,
                            const std::string& localIp = "") {
    EtherParam p{};
    std::snprintf(p.localIp, sizeof p.localIp, "%s", localIp.c_str());
    std::snprintf(p.remoteIp, sizeof p.remoteIp, "%s", remoteIp.c_str());
    p.remotePort = remotePort;
    return p;
}

// A request with `body` (an upload's image) and the answer into `resp`.
inline CmdReq Request(uint32_t vcid, std::vector<uint8_t>& body, std::span<uint8_t> resp, int32_t retry,
                      int32_t timeoutMs) {
    CmdReq r{};
    r.vcid = vcid;
    r.cmd = body.data();
    r.cmdLen = static_cast<int32_t>(body.size());
    r.resp = resp.data();
    r.respLen = static_cast<int32_t>(resp.size());
    r.retry = retry;
    r.timeout = timeoutMs;
    return r;
}

}  // namespace testsupport
