// The receiving half of the relay command, on its own so that it can be
// exercised without a carrier (the fuzzers feed it arbitrary answers).
#pragma once

#include <cstdint>

namespace devcmd {

// Unwraps the outer answer body of a relay command: bodyLen bytes at resp,
// the status byte and 19 further bytes, then the remote device's response
// frame without its two-byte lead-in. Restores the lead-in in place, checks
// the frame as any response frame and leaves the remote device's response
// body at resp[0] with a zero byte after it. Returns 0 with the body length
// in *innerLen; or 90011 (also for a body shorter than 20 bytes, which holds
// no frame), 90012 or 90013, recorded, with *innerLen untouched. Reads and
// writes only resp[0..bodyLen). Does not block.
int UnwrapRelayAnswer(uint8_t* resp, int32_t bodyLen, int32_t* innerLen);

}  // namespace devcmd
