/*
 * Builds the whole dump in one string, one row per pass, padding a short last row so that its text
 * column still lines up.
 */
#include "tools/hexdump.h"

#include <cstdio>

namespace devcmd::tool {

std::string HexDump(const uint8_t* data, size_t len, const std::string& indent) {
    if (len == 0) return indent + "(empty)\n";
    std::string out;
    char buf[32];
    for (size_t line = 0; line < len; line += 16) {
        out += indent;
        // Four digits is a minimum: offset 16 prints as 0010, and offsets above ffff grow wider.
        std::snprintf(buf, sizeof buf, "%04zx  ", line);
        out += buf;
        for (size_t k = 0; k < 16; ++k) {
            if (line + k < len) {
                std::snprintf(buf, sizeof buf, "%02x ", data[line + k]);
                out += buf;
            } else {
                out += "   ";
            }
            if (k == 7) out += ' ';
        }
        out += " |";
        // The text is not padded: 20 bytes give a second row with four characters between the
        // bars.
        for (size_t k = 0; k < 16 && line + k < len; ++k) {
            const uint8_t c = data[line + k];
            out += (c >= 0x20 && c < 0x7f) ? static_cast<char>(c) : '.';
        }
        out += "|\n";
    }
    return out;
}

}  // namespace devcmd::tool
