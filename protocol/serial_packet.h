// The serial packet framing (docs/wire-format.md, "Serial packet framing"):
// a command frame without its two lead-in bytes, its checksum in their
// place at the end, every a2 and a3 escaped, and a2 as the terminator. Both
// halves work in the caller's buffer, touch no port and do not block, so
// that the byte paths can be measured and fuzzed on their own. The
// simulator's serial device (sim/serial_device.cpp) frames packets with code
// of its own, so that each checks the other.
#pragma once

#include <cstddef>
#include <cstdint>

namespace devcmd {

inline constexpr uint8_t kSerialTerminator = 0xa2;
inline constexpr uint8_t kSerialEscape = 0xa3;

// The serial packet checksum over `length` bytes: low byte the XOR of the bytes
// at even distances, high byte the XOR of those at odd distances.
uint16_t CalcCheckSum(const uint8_t* data, uint16_t length);

// Escapes the n bytes at buf in place and returns the new length (n plus one
// per a2 or a3). buf must have room for 2 * n bytes. Does not block.
size_t EscapeInPlace(uint8_t* buf, size_t n);

// Undoes the escaping of the n bytes at buf in place and returns the new
// length. A last a3 with nothing after it is kept as it is. Does not block.
size_t UnescapeInPlace(uint8_t* buf, size_t n);

// Turns the command frame of frameLen bytes at buf (30 to 1470 bytes, as
// MakeCmdFrame left it) into its serial packet in place and returns the
// packet's length, terminator included. buf must have room for
// 2 * frameLen + 1 bytes.
size_t WrapSerialPacket(uint8_t* buf, size_t frameLen);

// Checks one complete serial packet of packetLen bytes at resp, as it came
// off the line: escaped, its terminator as the last byte. Removes the
// escaping in place, checks the packet checksum and the command frame, and
// leaves the response body at resp[0] with a zero byte after it. True with
// the body length in *bodyLen; false with 90014 (packetLen outside
// 34..2945), 90015 (checksum) or a code of ChkRespFrame recorded. Reads and
// writes only resp[0..packetLen). Does not block.
bool UnwrapSerialPacket(uint8_t* resp, int32_t packetLen, int32_t* bodyLen);

}  // namespace devcmd
