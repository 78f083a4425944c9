// Where a command or an upload goes, and the one place that turns that into
// the call of the C interface: UDP or serial, to the attached device or
// relayed through it to a remote one, or to many devices that share one UDP
// address.
//
// Only the C interface is used here, so that any host program of the
// project (the tool, the fault tests) can walk the same choice: host/ holds
// what those programs share, and it includes nothing but include/.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include "devcmd.h"

namespace devcmd::host {

struct Route {
    enum class Kind { kUdp, kSerial };
    Kind kind = Kind::kUdp;
    EtherParam ether{};
    SerialParam serial{};
    bool relayed = false;
    RemoteAddr remote{};
    std::vector<std::array<uint8_t, 6>> macs;  // not empty: one address, many devices

    bool Parallel() const { return !macs.empty(); }
};

// What goes along the route: one command exchange or a firmware upload.
enum class Exchange { kCommand, kUpload };

// One device (the route is not Parallel()): the operation of the C
// interface for the carrier and the relay.
inline int32_t Dispatch(Exchange what, CmdReq* req, Route& r) {
    const bool upload = what == Exchange::kUpload;
    if (r.kind == Route::Kind::kUdp) {
        if (r.relayed)
            return upload ? RemoteFirmUp(req, &r.ether, &r.remote) : RemoteEther(req, &r.ether, &r.remote);
        return upload ? FirmUp(req, &r.ether) : CmdEther(req, &r.ether);
    }
    if (r.relayed)
        return upload ? RemoteFirmUpSerial(req, &r.serial, &r.remote)
                      : RemoteSerial(req, &r.serial, &r.remote);
    return upload ? FirmUpSerial(req, &r.serial) : CmdSerial(req, &r.serial);
}

// The many-device request for a Parallel() route and the per-device
// buffers it points into: a response buffer of `cap` bytes (and one spare)
// per device, its length, its result and its MAC address. Holds pointers
// into itself, so it neither copies nor moves.
class ManyRequest {
  public:
    ManyRequest(const Route& r, uint32_t vcid, unsigned char* cmd, int32_t cmdLen, int32_t cap, int retry,
                int timeout)
        : buffers(r.macs.size(), std::vector<uint8_t>(static_cast<size_t>(cap) + 1, 0)),
          respLens(r.macs.size(), cap),
          results(r.macs.size(), 0),
          respList_(r.macs.size()),
          macs_(r.macs.size()),
          macList_(r.macs.size()) {
        for (size_t i = 0; i < r.macs.size(); ++i) {
            respList_[i] = buffers[i].data();
            std::memcpy(macs_[i].addr, r.macs[i].data(), sizeof macs_[i].addr);
            macList_[i] = &macs_[i];
        }
        req.vcid = vcid;
        req.cmd = cmd;
        req.cmdLen = cmdLen;
        req.respList = respList_.data();
        req.respLenList = respLens.data();
        req.retry = retry;
        req.timeout = timeout;
        req.count = static_cast<int32_t>(r.macs.size());
        req.macList = macList_.data();
        req.resultList = results.data();
    }
    ManyRequest(const ManyRequest&) = delete;
    ManyRequest& operator=(const ManyRequest&) = delete;

    // The first device's failure code, 0 when every device answered.
    int32_t FirstFailure() const {
        for (int32_t x : results)
            if (x != 0) return x;
        return 0;
    }

    ParaCmdReq req{};
    std::vector<std::vector<uint8_t>> buffers;
    std::vector<int32_t> respLens;
    std::vector<int32_t> results;

  private:
    std::vector<unsigned char*> respList_;
    std::vector<MacAddr> macs_;
    std::vector<MacAddr*> macList_;
};

// Many devices behind one UDP address (a Parallel() route).
inline int32_t Dispatch(Exchange what, ManyRequest& m, Route& r) {
    return what == Exchange::kUpload ? ParaFirmUp(&m.req, &r.ether) : ParaCmdEther(&m.req, &r.ether);
}

}  // namespace devcmd::host
