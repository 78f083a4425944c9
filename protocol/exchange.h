// The three exchange engines that the exported command operations and the
// firmware drivers share. Each blocks the calling thread for the whole
// exchange, records failures with SetErr(), and leaves ContinueFlag to its
// callers (every caller re-arms it before the call).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "devcmd.h"
#include "ether/ether.h"
#include "ether/steer_lock.h"

namespace devcmd {

// Serial exchange: opens serial->port, sends the command in the serial packet
// framing, polls for the answer with retries and time-outs, closes the port.
// 0 on success (body at req->resp, a zero after it, length in req->respLen);
// 91001 when cancelled; otherwise the code of its last recorded failure
// (the operation's record), which may be a platform error number.
int SerialCmdExec(CmdReq* req, const SerialParam* serial);

// What a caller that runs serial exchanges one after another on the same
// port (the chunk stream of an upload over serial) holds across them: the
// port's lines stay steady between the exchanges' openings as far as the
// platform allows, and the port is left as it was found when the hold ends.
// Per thread; nested holds count as one.
class SerialLineHold {
  public:
    SerialLineHold();
    ~SerialLineHold();
    SerialLineHold(const SerialLineHold&) = delete;
    SerialLineHold& operator=(const SerialLineHold&) = delete;
};

// Who holds the sockets library for a UDP exchange: the exchange itself
// (one use started and ended around it, whatever other threads hold), or its
// caller on the same thread, which started a use before and ends it after
// (the chunk stream of an upload over UDP).
enum class SocketsHold { kPerExchange, kByCaller };

// What a caller that runs parallel exchanges one after another on the same
// shared address (the chunk stream of a parallel upload) keeps across them,
// instead of each exchange taking it anew: the address's steering lock
// (taken by Begin, when it can be had, for the address the exchanges will
// steer) and the session with the host's network configuration. Each
// exchange still steers before every send and clears at its end.
// The per-target tables of exchanges with more targets than the engine keeps
// on its stack: one heap block, grown when a larger request comes.
struct TargetBlock {
    std::unique_ptr<int32_t[]> data;
    size_t targets = 0;
};

class SteeringSession {
  public:
    // Takes the lock for the address the exchanges to param will steer,
    // waiting while the operation continues, and opens the host session,
    // both before any exchange opens a socket; when the lock cannot be had
    // (a cancel, a lack of descriptors), the exchanges take it themselves
    // and report the cancel or the failed steering as they would have. The
    // exchanges on this thread then find it held.
    void Begin(const EtherParam& param);
    void End() { lock_.Release(); }
    ArpSteering& steering() { return steering_; }
    // Kept for the whole stream, so that an upload to many devices makes its
    // tables once rather than once per chunk.
    TargetBlock& targets() { return targets_; }

  private:
    SteeringLock lock_;
    ArpSteering steering_;
    TargetBlock targets_;
};

// UDP engine: one socket per target, sends to every pending target (in
// parallel mode steering each send with a static ARP entry), polls for
// answers, resends, and leaves one result per target in req->resultList.
// A session, where given, supplies the steering lock and the host session
// of a parallel exchange.
// Plain mode serves one device per target socket as it is; parallel mode
// steers the shared address at each target's hardware address before its
// send.
enum class EtherMode { kPlain, kParallel };
int EtherCmdExec(ParaCmdReq* req, const EtherParam* param, EtherMode mode,
                 SocketsHold hold = SocketsHold::kPerExchange, SteeringSession* session = nullptr);

// One command to one device, the way CmdEther exchanges it: a one-target
// request in plain mode around req's own resp and respLen. Returns that
// target's result (0 on success, otherwise its failure's code), not the
// engine's return value. Leaves ContinueFlag to the caller.
int EtherCmdExecOne(CmdReq* req, const EtherParam* param, SocketsHold hold = SocketsHold::kPerExchange);

// Which transport a relayed command travels on.
enum class Transport { kEther, kSerial };

// Relays req through the attached device (VCID 0x3001) to the remote device
// remote->addr, over `transport` (the other parameter is ignored); `hold` is
// passed to every exchange over UDP.
int RemoteCmdExec(CmdReq* req, const EtherParam* ether, const SerialParam* serial, RemoteAddr* remote,
                  Transport transport, SocketsHold hold = SocketsHold::kPerExchange);

}  // namespace devcmd
