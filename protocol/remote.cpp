// Placeholder until relayed commands land.
#include "core/state.h"
#include "protocol/exchange.h"

namespace devcmd {
int RemoteCmdExec(CmdReq*, const EtherParam*, const SerialParam*, RemoteAddr*, Carrier) {
    SetErr(kErrNoResponse, MSG_NO_RESPONSE);
    return kErrNoResponse;
}
}  // namespace devcmd
