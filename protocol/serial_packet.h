// The receiving half of the serial packet framing, on its own so that it can be
// exercised without a port (the fuzzers feed it arbitrary line bytes).
#pragma once

#include <cstdint>

namespace devcmd {

// Checks one complete serial packet of packetLen bytes at resp, as it came
// off the line: escaped, its terminator as the last byte. Removes the
// escaping in place, checks the packet checksum and the command frame, and
// leaves the response body at resp[0] with a zero byte after it. True with
// the body length in *bodyLen; false with 90014 (packetLen outside
// 34..2945), 90015 (checksum) or a code of ChkRespFrame recorded. Reads and
// writes only resp[0..packetLen). Does not block.
bool UnwrapSerialPacket(uint8_t* resp, int32_t packetLen, int32_t* bodyLen);

}  // namespace devcmd
