// The command frame: a 30-byte header in front of a 4..1440-byte body. Its
// bytes are described once, in docs/wire-format.md ("Command frame").
#pragma once

#include <cstdint>

#include "core/args.h"

namespace devcmd {

inline constexpr int kFrameHeaderLen = 30;
inline constexpr int kMinFrameLen = 34;
inline constexpr int kMaxRecvFrameLen = 1472;
inline constexpr int kMinDataBodyLen = 20;
inline constexpr int kMaxDataBodyLen = 1456;
inline constexpr uint8_t kFrameMarker[8] = {0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xab};

// Writes the 30-byte header in front of the body that the caller placed at
// buffer[30]. *length: in, the body length n; out, the frame length n + 30.
// Returns 1; or 0 with 90001 (VCID above 65535) or 90002 (n outside
// 4..1440), leaving buffer and *length untouched. Writes bytes 0..29 only.
int MakeCmdFrame(uint8_t* buffer, int32_t* length, uint32_t vcid);

// Checks a received frame held at buffer[0..*length) and moves its body to
// the start, followed by one zero byte. *length: in, bytes received; out, the
// body length. Returns 1; or 0 with 90011, 90012 or 90013, leaving buffer and
// *length untouched. A Data Body Length that announces more bytes than were
// received is refused with 90013, so nothing is read or written past them.
// With `exact`, for a carrier that delimits the frame itself (the serial
// packet's terminator), a Data Body Length that announces fewer bytes than the
// frame holds is refused with 90013 as well: the serial checksum does not
// cover that field, so a disagreement means the field was corrupted.
int ChkRespFrame(uint8_t* buffer, int32_t* length, bool exact = false);

}  // namespace devcmd
