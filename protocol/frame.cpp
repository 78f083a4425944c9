// The library's encoder and checker of the command frame. The simulator
// (sim/device.cpp), the dissector (dissector/devcmd.lua) and the
// dissector test's packet writer (tests/dissector/wire.py) each have their
// own, written from docs/wire-format.md, so that they check one another:
// keep them independent.
#include "protocol/frame.h"

#include <cstring>

#include "core/state.h"

namespace devcmd {

int MakeCmdFrame(uint8_t* buffer, int32_t* length, uint32_t vcid) {
    if (vcid > 0xFFFF) {
        SetErr(kErrSendVcid, MSG_SEND_VCID, static_cast<int32_t>(vcid));
        return 0;
    }
    const int32_t n = *length;
    if (n < kMinBodyLen || n > kMaxBodyLen) {
        SetErr(kErrSendCmdLength, MSG_SEND_CMD_LENGTH, n);
        return 0;
    }
    const uint32_t dataBodyLen = static_cast<uint32_t>(n) + 16;
    const uint32_t innerLen = static_cast<uint32_t>(n) + 8;
    const uint32_t id = AccessId.load(std::memory_order_relaxed);
    uint8_t* p = buffer;
    *p++ = 0x00;
    *p++ = 0x00;
    std::memcpy(p, kFrameMarker, sizeof kFrameMarker);
    p += sizeof kFrameMarker;
    *p++ = 0x03;
    *p++ = 0x00;
    *p++ = static_cast<uint8_t>(dataBodyLen);
    *p++ = static_cast<uint8_t>(dataBodyLen >> 8);
    *p++ = 0x01;
    *p++ = 0xf0;
    *p++ = 0x00;
    *p++ = 0x00;
    for (int shift = 0; shift < 32; shift += 8) *p++ = static_cast<uint8_t>(innerLen >> shift);
    for (int shift = 24; shift >= 0; shift -= 8) *p++ = static_cast<uint8_t>(id >> shift);
    *p++ = static_cast<uint8_t>(vcid);
    *p++ = static_cast<uint8_t>(vcid >> 8);
    *p++ = 0x00;
    *p++ = 0x00;
    *length = n + kFrameHeaderLen;
    return 1;
}

int ChkRespFrame(uint8_t* buffer, int32_t* length, bool exact) {
    const int32_t received = *length;
    if (received < kMinFrameLen || received > kMaxRecvFrameLen) {
        SetErr(kErrRecvDataLength, MSG_RECV_DATA_LENGTH, received);
        return 0;
    }
    unsigned diff = 0;
    for (int i = 0; i < 8; ++i) diff |= buffer[2 + i] ^ kFrameMarker[i];
    if (diff != 0) {
        SetErr(kErrFormatIndication, MSG_FORMAT_INDICATION, diff);
        return 0;
    }
    const int32_t dataBodyLen = buffer[12] | (buffer[13] << 8);
    // The Data Body Length counts from offset 14, so the frame it announces
    // must lie within the bytes received; otherwise the body would be read
    // from, and its terminating zero written to, bytes that never arrived.
    if (dataBodyLen < kMinDataBodyLen || dataBodyLen > kMaxDataBodyLen || 14 + dataBodyLen > received ||
        (exact && 14 + dataBodyLen != received)) {
        SetErr(kErrDataBodyLength, MSG_DATA_BODY_LENGTH, dataBodyLen);
        return 0;
    }
    const int32_t bodyLen = dataBodyLen - 16;
    std::memmove(buffer, buffer + kFrameHeaderLen, static_cast<size_t>(bodyLen));
    buffer[bodyLen] = 0;
    *length = bodyLen;
    return 1;
}

}  // namespace devcmd
