// The argument checks of the command and upload operations.
#include "core/args.h"

namespace devcmd {

namespace {

bool ReadsCmd(CmdUse use, int32_t cmdLen) {
    switch (use) {
        case CmdUse::kCommand:
            return cmdLen >= kMinBodyLen && cmdLen <= kMaxBodyLen;
        case CmdUse::kRelayed:
            // The relay's envelope and inner header take 48 of the 1440 bytes.
            return cmdLen >= kMinBodyLen && cmdLen <= kMaxBodyLen - kRelayOverheadLen;
        case CmdUse::kImage:
            return cmdLen > 0;
    }
    return true;
}

}  // namespace

int RefuseMissing(const CmdReq* req, const void* transport, const char* transportName,
                  const RemoteAddr* remote, bool needsRemote, CmdUse use) {
    if (RefuseNull(req, "req") || RefuseNull(transport, transportName) ||
        (needsRemote && RefuseNull(remote, "remote")) ||
        (ReadsCmd(use, req->cmdLen) && RefuseNull(req->cmd, "cmd")))
        return kErrNullArgument;
    return 0;
}

int RefuseParaMissing(ParaCmdReq* req, const EtherParam* ether, CmdUse use) {
    if (RefuseNull(req, "req") || RefuseNull(ether, "ether")) return kErrNullArgument;
    const int32_t count = req->count > 0 ? req->count : 0;
    if (count > 0 && RefuseNull(req->resultList, "resultList")) return kErrNullArgument;
    bool missing = ReadsCmd(use, req->cmdLen) && RefuseNull(req->cmd, "cmd");
    if (count > 0 && !missing)
        missing = RefuseNull(req->respList, "respList") || RefuseNull(req->respLenList, "respLenList") ||
                  RefuseNull(req->macList, "macList");
    for (int32_t i = 0; i < count && !missing; ++i) {
        // A device left out is never read from or written to.
        if (req->resultList[i] != 0) continue;
        missing = RefuseNullEntry(req->respList[i], "respList", i) ||
                  RefuseNullEntry(req->macList[i], "macList", i);
    }
    if (!missing) return 0;
    for (int32_t i = 0; i < count; ++i) req->resultList[i] = kErrNullArgument;
    return kErrNullArgument;
}

}  // namespace devcmd
