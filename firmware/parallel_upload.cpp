// The exported parallel upload and its link.
#include "core/args.h"
#include "core/state.h"
#include "firmware/parallel.h"
#include "firmware/single.h"
#include "protocol/exchange.h"

namespace devcmd {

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

int RefuseTargets(ParaCmdReq* req) {
    SetErr(kErrNoMemory, MSG_NO_MEMORY_TARGETS, req->count);
    for (int32_t i = 0; i < req->count; ++i) req->resultList[i] = kErrNoMemory;
    return kErrNoMemory;
}

}  // namespace devcmd

extern "C" DEVCMD_API int ParaFirmUp(ParaCmdReq* req, const EtherParam* ether) {
    using namespace devcmd;
    const OperationScope operation;
    if (const int rc = RefuseParaMissing(req, ether, CmdUse::kImage)) return rc;
    EtherParaLink link(ether);
    ParallelUploader uploader(*req, link);
    if (!uploader.Ready()) {
        ArmContinue();
        return RefuseTargets(req);
    }
    return RunFirmPlan(uploader, req->vcid, req->cmd, &req->cmdLen);
}
