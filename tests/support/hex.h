// Bytes as hexadecimal text, for test messages and comparisons: Hex gives
// "0a 1b " (each byte followed by a space), HexDigits "0a1b". Portable: the
// Windows build's tests use it too.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace testsupport {

inline std::string Hex(const std::vector<uint8_t>& v, const char* after = " ") {
    std::string s;
    char b[3];
    for (uint8_t x : v) {
        std::snprintf(b, sizeof b, "%02x", x);
        s += b;
        s += after;
    }
    return s;
}

inline std::string HexDigits(const std::vector<uint8_t>& v) {
    return Hex(v, "");
}

}  // namespace testsupport
