// The exported parallel upload and its link.
#include "core/state.h"
#include "firmware/parallel.h"
#include "firmware/single.h"
#include "protocol/exchange.h"

namespace devcmd {

int EtherParaLink::Exchange(ParaCmdReq* chunk) {
    return EtherCmdExec(chunk, ether_, 1);
}
int EtherParaLink::Start() {
    return HoldSockets();
}
void EtherParaLink::Stop() {
    ReleaseSockets();
}

namespace {

// The carrier's tables hold kFirmMaxTargets devices, as the engine's do. A
// larger request is refused before anything is sent, with the per-target
// code in every entry the tables can name.
int RefuseTargetCount(ParaCmdReq* req) {
    SetErr(kErrSendCmdLength, MSG_SEND_CMD_LENGTH, req->count);
    return kErrSendCmdLength;
}

}  // namespace

int ParaFirmUpSegment(ParaCmdReq* req, const EtherParam* ether, int32_t segment, const uint8_t* trailerData,
                      int32_t trailerLen) {
    if (req->count > kFirmMaxTargets) return RefuseTargetCount(req);
    EtherParaLink link(ether);
    ParallelCarrier carrier(*req, link);
    return RunFirmSegment(carrier, req->vcid, req->cmd, req->cmdLen, segment, trailerData, trailerLen,
                          nullptr);
}

}  // namespace devcmd

extern "C" DEVCMD_API int ParaFirmUp(ParaCmdReq* req, const EtherParam* ether) {
    using namespace devcmd;
    if (req->count > kFirmMaxTargets) {
        ArmContinue();
        return RefuseTargetCount(req);
    }
    EtherParaLink link(ether);
    ParallelCarrier carrier(*req, link);
    return RunFirmPlan(carrier, req->vcid, req->cmd, &req->cmdLen);
}
