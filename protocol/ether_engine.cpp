// Placeholder until the UDP engine lands.
#include "core/state.h"
#include "protocol/exchange.h"

namespace devcmd {
int EtherCmdExec(ParaCmdReq*, const EtherParam*, int) {
    SetErr(kErrNoResponse, MSG_NO_RESPONSE);
    return kErrNoResponse;
}
}  // namespace devcmd
