// One segment of an upload on its own, the way the chunk stream runs it
// within a whole upload: entry points that let tests drive a single segment
// (a trailer block, a segment number the plan would not reach first). Built
// into the test library only (devcmd_testing), never into the shipped one.
#include "firmware/chunk_stream.h"
#include "firmware/parallel_uploader.h"
#include "firmware/single_uploader.h"
#include "protocol/exchange.h"

namespace devcmd {

int FirmUpSegment(CmdReq* req, const EtherParam* ether, RemoteAddr* remote, bool relayed, int32_t segment,
                  const uint8_t* trailerData, int32_t trailerLen) {
    EtherDirectLink direct(ether);
    EtherRelayLink relay(ether, remote);
    SingleUploader uploader(*req, relayed ? static_cast<ChunkLink&>(relay) : direct);
    return RunFirmSegment(uploader, req->vcid, req->cmd, req->cmdLen, segment, trailerData, trailerLen,
                          nullptr);
}

int SerialFirmUpSegment(CmdReq* req, const SerialParam* serial, RemoteAddr* remote, bool relayed,
                        int32_t segment, const uint8_t* trailerData, int32_t trailerLen) {
    SerialLineHold hold;
    SerialDirectLink direct(serial);
    SerialRelayLink relay(serial, remote);
    SingleUploader uploader(*req, relayed ? static_cast<ChunkLink&>(relay) : direct);
    return RunFirmSegment(uploader, req->vcid, req->cmd, req->cmdLen, segment, trailerData, trailerLen,
                          nullptr);
}

int ParaFirmUpSegment(ParaCmdReq* req, const EtherParam* ether, int32_t segment, const uint8_t* trailerData,
                      int32_t trailerLen) {
    EtherParaLink link(ether);
    ParallelUploader uploader(*req, link);
    if (!uploader.Ready()) return RefuseTargets(req);
    return RunFirmSegment(uploader, req->vcid, req->cmd, req->cmdLen, segment, trailerData, trailerLen,
                          nullptr);
}

}  // namespace devcmd
