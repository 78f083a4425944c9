// The serial packet framing: checksum, escaping, and the wrapping and
// unwrapping of one packet in place.
#include "protocol/serial_packet.h"

#include <cstring>

#include "core/state.h"
#include "protocol/frame.h"

namespace devcmd {

namespace {

constexpr int32_t kMinPacket = 34;    // shortest escaped response, terminator included
constexpr int32_t kMaxPacket = 2945;  // longest escaped response, terminator included

bool NeedsEscape(uint8_t b) {
    return b == kSerialTerminator || b == kSerialEscape;
}

}  // namespace

uint16_t CalcCheckSum(const uint8_t* data, uint16_t length) {
    uint8_t even = 0;
    uint8_t odd = 0;
    for (uint16_t i = 0; i < length; ++i) {
        if ((i & 1) == 0) {
            even ^= data[i];
        } else {
            odd ^= data[i];
        }
    }
    return static_cast<uint16_t>(even | (odd << 8));
}

// Works from the end so that every byte moves once.
size_t EscapeInPlace(uint8_t* buf, size_t n) {
    size_t out = n;
    for (size_t i = 0; i < n; ++i) out += NeedsEscape(buf[i]) ? 1 : 0;
    const size_t escaped = out;
    for (size_t i = n; i-- > 0;) {
        const uint8_t b = buf[i];
        if (NeedsEscape(b)) {
            buf[--out] = static_cast<uint8_t>((b & 0x0f) | 0x20);
            buf[--out] = kSerialEscape;
        } else {
            buf[--out] = b;
        }
    }
    return escaped;
}

// a3 followed by b becomes (b & 0f) | a0, and the byte so made is not looked
// at again. An a3 with nothing after it is kept as it is; the checksum then
// refuses the packet.
size_t UnescapeInPlace(uint8_t* buf, size_t n) {
    size_t out = 0;
    for (size_t i = 0; i < n; ++i) {
        if (buf[i] == kSerialEscape && i + 1 < n) {
            ++i;
            buf[out++] = static_cast<uint8_t>((buf[i] & 0x0f) | 0xa0);
        } else {
            buf[out++] = buf[i];
        }
    }
    return out;
}

size_t WrapSerialPacket(uint8_t* buf, size_t frameLen) {
    // The packet starts at the frame marker; the checksum covers what the
    // Data Body Length counts (frame offsets 14 on, packet offsets 12 on).
    const size_t t = frameLen;
    std::memmove(buf, buf + 2, t - 2);
    const uint16_t sum = CalcCheckSum(buf + 12, static_cast<uint16_t>(t - 14));
    buf[t - 2] = static_cast<uint8_t>(sum);
    buf[t - 1] = static_cast<uint8_t>(sum >> 8);
    size_t packetLen = EscapeInPlace(buf, t);
    buf[packetLen++] = kSerialTerminator;
    return packetLen;
}

bool UnwrapSerialPacket(uint8_t* resp, int32_t packetLen, int32_t* bodyLen) {
    if (packetLen < kMinPacket || packetLen > kMaxPacket) {
        SetErr(kErrRecvSerialLength, MSG_RECV_SERIAL_LENGTH, packetLen);
        return false;
    }
    resp[packetLen - 1] = 0;
    // At least 17 bytes remain, since escaping at most doubles the packet.
    const size_t j = UnescapeInPlace(resp, static_cast<size_t>(packetLen - 1));
    const uint16_t sum = CalcCheckSum(resp + 12, static_cast<uint16_t>(j - 14));
    if (resp[j - 2] != static_cast<uint8_t>(sum) || resp[j - 1] != static_cast<uint8_t>(sum >> 8)) {
        SetErr(kErrCheckSum, MSG_CHECKSUM, static_cast<unsigned>(sum));
        return false;
    }
    // Give the frame its lead-in back in place of the checksum.
    std::memmove(resp + 2, resp, j - 2);
    resp[0] = 0;
    resp[1] = 0;
    int32_t len = static_cast<int32_t>(j);
    // The terminator delimits the frame, so its length field must agree
    // with it exactly.
    if (ChkRespFrame(resp, &len, true) == 0) return false;
    *bodyLen = len;
    return true;
}

}  // namespace devcmd
