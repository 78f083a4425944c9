// Hex dumps of response bodies, in the classic layout: offset, sixteen bytes
// in two groups of eight, and the printable characters between bars.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace devcmd::tool {

// One line per 16 bytes, each ending in '\n', each prefixed with `indent`.
// An empty input gives "<indent>(empty)\n".
std::string HexDump(const uint8_t* data, size_t len, const std::string& indent = "  ");

}  // namespace devcmd::tool
