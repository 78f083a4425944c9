// The links a chunk travels on: over UDP (holding the sockets library for a
// segment, the next chunk's sockets set up while the device answers) or
// over serial (every exchange opens and closes the port itself), directly
// or relayed, to one device or to many at once.
#include "core/state.h"
#include "ether/ether.h"
#include "firmware/parallel_uploader.h"
#include "firmware/single_uploader.h"
#include "protocol/exchange.h"

namespace devcmd {

namespace {

// The code of a failed exchange as it left it in the operation's record; the
// exchange's own result stands in should it have left none.
int ExchangeFailure(int result) {
    const int32_t recorded = LastErrCode();
    return recorded != 0 ? recorded : result;
}

}  // namespace

int HoldSockets() {
    // A failed start-up is recorded as "Winsock Init, %d" with its result
    // as the code. The link's own exchanges are told that it holds the
    // library; SockStarted shows that an upload runs, but exchanges on other
    // threads keep taking their own use, which this one's end cannot undo.
    if (const int r = BeginSocketsUse(); r != 0) {
        SetErr(r, MSG_WINSOCK_INIT, r);
        return ExchangeFailure(-1);
    }
    SockStarted = 1;
    return 0;
}

void ReleaseSockets() {
    SockStarted = 0;
    EndSocketsUse();
}

int EtherDirectLink::Exchange(CmdReq* chunk) {
    // Exactly what CmdEther does: a one-target request in plain mode, whose
    // single result slot is the exchange's outcome.
    ArmContinue();
    const SocketOverlap::Scope ahead(overlap_, ether_);
    const int32_t result = EtherCmdExecOne(chunk, ether_, SocketsHold::kByCaller);
    return result == 0 ? 0 : ExchangeFailure(result);
}

int EtherDirectLink::Start() {
    return HoldSockets();
}
void EtherDirectLink::Stop() {
    overlap_.End();
    ReleaseSockets();
}

int EtherRelayLink::Exchange(CmdReq* chunk) {
    // The relay arms the cancel flag itself before every attempt. Its
    // resends after a "send again" are exchanges of their own, set up ahead
    // like the next chunk's.
    const SocketOverlap::Scope ahead(overlap_, ether_);
    const int rc = RemoteCmdExec(chunk, ether_, nullptr, remote_, Transport::kEther, SocketsHold::kByCaller);
    return rc == 0 ? 0 : ExchangeFailure(rc);
}

int EtherRelayLink::Start() {
    return HoldSockets();
}
void EtherRelayLink::Stop() {
    overlap_.End();
    ReleaseSockets();
}

int SerialDirectLink::Exchange(CmdReq* chunk) {
    ArmContinue();
    const int rc = SerialCmdExec(chunk, serial_);
    return rc == 0 ? 0 : ExchangeFailure(rc);
}

int SerialRelayLink::Exchange(CmdReq* chunk) {
    // The relay arms the cancel flag itself before every attempt.
    const int rc = RemoteCmdExec(chunk, nullptr, serial_, remote_, Transport::kSerial);
    return rc == 0 ? 0 : ExchangeFailure(rc);
}

int EtherParaLink::Exchange(ParaCmdReq* chunk) {
    const SocketOverlap::Scope ahead(overlap_, ether_);
    return EtherCmdExec(chunk, ether_, EtherMode::kParallel, SocketsHold::kByCaller, &steering_);
}
int EtherParaLink::Start() {
    if (const int r = HoldSockets(); r != 0) return r;
    steering_.Begin(*ether_);
    return 0;
}
void EtherParaLink::Stop() {
    steering_.End();
    overlap_.End();
    ReleaseSockets();
}

}  // namespace devcmd
