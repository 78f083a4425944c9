// The exported firmware operations: the single-device uploads over UDP and
// serial, direct and relayed, the parallel upload, and the setup of the
// host's progress callback. Each checks its arguments and hands the image
// to an uploader over the link it travels on.
#include "core/args.h"
#include "core/state.h"
#include "firmware/parallel_uploader.h"
#include "firmware/progress.h"
#include "firmware/single_uploader.h"
#include "protocol/exchange.h"

namespace devcmd {

int FirmUpExec(CmdReq* req, const EtherParam* ether, RemoteAddr* remote, bool relayed) {
    EtherDirectLink direct(ether);
    EtherRelayLink relay(ether, remote);
    SingleUploader uploader(*req, relayed ? static_cast<ChunkLink&>(relay) : direct);
    return RunFirmPlan(uploader, req->vcid, req->cmd, &req->cmdLen);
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

int RefuseTargets(ParaCmdReq* req) {
    SetErr(kErrNoMemory, MSG_NO_MEMORY_TARGETS, req->count);
    for (int32_t i = 0; i < req->count; ++i) req->resultList[i] = kErrNoMemory;
    return kErrNoMemory;
}

}  // namespace devcmd

extern "C" {

DEVCMD_API int FirmUp(CmdReq* req, const EtherParam* ether) {
    const devcmd::OperationScope operation;
    if (const int rc = devcmd::RefuseMissing(req, ether, "ether", nullptr, false, devcmd::CmdUse::kImage))
        return rc;
    return devcmd::FirmUpExec(req, ether, nullptr, false);
}

DEVCMD_API int RemoteFirmUp(CmdReq* req, const EtherParam* ether, RemoteAddr* remote) {
    const devcmd::OperationScope operation;
    if (const int rc = devcmd::RefuseMissing(req, ether, "ether", remote, true, devcmd::CmdUse::kImage))
        return rc;
    return devcmd::FirmUpExec(req, ether, remote, true);
}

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

DEVCMD_API int ParaFirmUp(ParaCmdReq* req, const EtherParam* ether) {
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

DEVCMD_API void FirmUpProgressSetup(FirmUpProgressCallback callback, void* context) {
    devcmd::SetFirmHostProgress({callback, callback != nullptr ? context : nullptr});
}

}  // extern "C"
