// The exported single-device uploads over serial, direct and relayed, and
// their links. Unlike the UDP uploads they hold nothing for a segment: every
// chunk exchange opens and closes the port itself.
#include "core/args.h"
#include "core/state.h"
#include "firmware/single.h"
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

int SerialFirmUpExec(CmdReq* req, const SerialParam* serial, RemoteAddr* remote, bool relayed) {
    // The port is opened per chunk; its lines stay steady between the
    // openings, and the port is left as found when the upload ends.
    SerialLineHold hold;
    SerialDirectLink direct(serial);
    SerialRelayLink relay(serial, remote);
    SingleUploader uploader(*req, relayed ? static_cast<ChunkLink&>(relay) : direct);
    return RunFirmPlan(uploader, req->vcid, req->cmd, &req->cmdLen);
}

}  // namespace devcmd

extern "C" {

DEVCMD_API int FirmUpSerial(CmdReq* req, const SerialParam* serial) {
    const devcmd::OperationScope operation;
    if (const int rc = devcmd::RefuseMissing(req, serial, "serial", nullptr, false, devcmd::CmdUse::kImage))
        return rc;
    return devcmd::SerialFirmUpExec(req, serial, nullptr, false);
}

DEVCMD_API int RemoteFirmUpSerial(CmdReq* req, const SerialParam* serial, RemoteAddr* remote) {
    const devcmd::OperationScope operation;
    if (const int rc = devcmd::RefuseMissing(req, serial, "serial", remote, true, devcmd::CmdUse::kImage))
        return rc;
    return devcmd::SerialFirmUpExec(req, serial, remote, true);
}

}  // extern "C"
