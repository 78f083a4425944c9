// The escaping of the serial packet framing (docs/wire-format.md), in place.
// Used by the serial exchange; declared here so that the byte paths can be
// measured on their own.
#pragma once

#include <cstddef>
#include <cstdint>

namespace devcmd {

// Escapes the n bytes at buf in place and returns the new length (n plus one
// per a2 or a3). buf must have room for 2 * n bytes. Does not block.
size_t EscapeInPlace(uint8_t* buf, size_t n);

// Undoes the escaping of the n bytes at buf in place and returns the new
// length. A last a3 with nothing after it is kept as it is. Does not block.
size_t UnescapeInPlace(uint8_t* buf, size_t n);

}  // namespace devcmd
