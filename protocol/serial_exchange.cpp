// Placeholder until the serial exchange lands.
#include "core/state.h"
#include "protocol/exchange.h"

namespace devcmd {
int SerialCmdExec(CmdReq*, const SerialParam*) {
    SetErr(kErrNoResponse, MSG_NO_RESPONSE);
    return kErrNoResponse;
}
}  // namespace devcmd
